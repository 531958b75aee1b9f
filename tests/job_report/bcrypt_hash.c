/* Prints the bcrypt hash of its argument at the least cost, for a Prometheus web config in a test. */
#include <crypt.h>
#include <stdio.h>

int main(int argc, char **argv) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    struct crypt_data data = {0};
    const char *hash = NULL;
    if (argc != 2 || crypt_gensalt_rn("$2b$", 4, NULL, 0, salt, sizeof salt) == NULL)
        return 2;
    hash = crypt_rn(argv[1], salt, &data, sizeof data);
    if (hash == NULL || hash[0] == '*')
        return 1;
    puts(hash);
    return 0;
}
