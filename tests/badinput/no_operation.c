/* A shared object that exports none of the twelve operation names. */
int not_an_energy_operation(int x);

int not_an_energy_operation(int x) {
    return x + 1;
}
