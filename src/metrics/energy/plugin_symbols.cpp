#include <metrics/energy/plugin_symbols.hpp>

#ifdef ENT_HAVE_LIBELF
#include <cstdlib>
#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <unistd.h>
#endif

namespace zel::energy {

#ifdef ENT_HAVE_LIBELF

namespace {

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0)
            close(fd);
    }
};

struct elf_deleter {
    void operator()(Elf *e) const { elf_end(e); }
};

struct malloc_deleter {
    void operator()(char *p) const { std::free(p); }
};

// The demangled form of a defined C++ symbol, or "" for anything else.
std::string demangled(const char *symbol) {
    if (symbol == nullptr || symbol[0] != '_' || symbol[1] != 'Z')
        return {};
    int status = 0;
    std::unique_ptr<char, malloc_deleter> text(abi::__cxa_demangle(symbol, nullptr, nullptr, &status));
    return status == 0 && text ? std::string(text.get()) : std::string();
}

} // namespace

std::string cxx_linkage_export(const std::string &path, const std::string &name) {
    if (elf_version(EV_CURRENT) == EV_NONE)
        return {};
    fd_closer file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return {};
    std::unique_ptr<Elf, elf_deleter> elf(elf_begin(file.fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
        return {};
    const std::string wanted = name + "(";
    for (Elf_Scn *scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr shdr;
        if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_DYNSYM || shdr.sh_entsize == 0)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (data == nullptr)
            continue;
        const size_t count = shdr.sh_size / shdr.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr || sym.st_shndx == SHN_UNDEF)
                continue;
            std::string text = demangled(elf_strptr(elf.get(), shdr.sh_link, sym.st_name));
            if (text.compare(0, wanted.size(), wanted) == 0)
                return text;
        }
    }
    return {};
}

#else

std::string cxx_linkage_export(const std::string &, const std::string &) {
    return {};
}

#endif

} // namespace zel::energy
