/*
 * Reads the dynamic symbol table of an ELF shared object through libelf, without loading the
 * object, to tell which names it defines with C++ linkage and which it refers to. One walk opens
 * the file and hands symbol and relocation names to callbacks; the two queries differ only in what
 * their callbacks keep and when they stop. Without ENT_HAVE_LIBELF both queries return empty
 * results, so the hint built on them is empty too.
 */
#include <metrics/energy/plugin_symbols.hpp>

#include <algorithm>

#ifdef ENT_HAVE_LIBELF
#include <cstdlib>
#include <cxxabi.h>
#include <fcntl.h>
#include <functional>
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
    // The demangler returns memory from malloc, which must go back through free, not delete.
    void operator()(char *p) const { std::free(p); }
};

// The demangled form of a defined C++ symbol, or "" for anything else.
std::string demangled(const char *symbol) {
    // The tests run in order, so an empty name stops at its first byte and symbol[1] is not read
    // past the end.
    if (symbol == nullptr || symbol[0] != '_' || symbol[1] != 'Z')
        return {};
    int status = 0;
    std::unique_ptr<char, malloc_deleter> text(abi::__cxa_demangle(symbol, nullptr, nullptr, &status));
    return status == 0 && text ? std::string(text.get()) : std::string();
}

// One symbol of the dynamic symbol table: its name and whether the object defines it.
using symbol_visitor = std::function<bool(const char *name, const GElf_Sym &sym)>;
// A dynamic relocation: the name of the symbol it resolves.
using relocation_visitor = std::function<void(const char *name)>;

// Calls on_symbol for each dynamic symbol until it returns true, then on_relocation for each
// relocation against a dynamic symbol (when given). False when the file is no readable ELF object.
bool walk_dynamic(const std::string &path, const symbol_visitor &on_symbol,
                  const relocation_visitor &on_relocation = nullptr) {
    // libelf wants its version agreed before any other call is made.
    if (elf_version(EV_CURRENT) == EV_NONE)
        return false;
    fd_closer file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return false;
    // Declared after file, so it is destroyed first: elf_end runs while the descriptor is still
    // open.
    std::unique_ptr<Elf, elf_deleter> elf(elf_begin(file.fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
        return false;
    Elf_Scn *dynsym = nullptr;
    GElf_Shdr dynsym_hdr{};
    for (Elf_Scn *scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr shdr;
        // An entry size of 0 is refused here because the symbol count below divides by it.
        if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_DYNSYM || shdr.sh_entsize == 0)
            continue;
        dynsym = scn;
        dynsym_hdr = shdr;
        break;
    }
    // A readable object without dynamic symbols is no failure: the result is true and no callback
    // runs.
    if (dynsym == nullptr)
        return true;
    Elf_Data *symbols = elf_getdata(dynsym, nullptr);
    if (symbols == nullptr)
        return true;
    const size_t count = dynsym_hdr.sh_size / dynsym_hdr.sh_entsize;
    auto symbol = [&](size_t i, GElf_Sym *sym) -> const char * {
        // Relocations bring indices taken from the file, so each one is checked against the
        // table's size before use.
        if (i >= count || gelf_getsym(symbols, static_cast<int>(i), sym) == nullptr)
            return nullptr;
        // The sh_link of a symbol table is the section index of its string table, where st_name is
        // an offset.
        return elf_strptr(elf.get(), dynsym_hdr.sh_link, sym->st_name);
    };
    for (size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        const char *name = symbol(i, &sym);
        // A callback that returns true ends the whole walk, so the relocations are not visited
        // either.
        if (name != nullptr && on_symbol(name, sym))
            return true;
    }
    if (!on_relocation)
        return true;
    const size_t dynsym_index = elf_ndxscn(dynsym);
    for (Elf_Scn *scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr shdr;
        // Only relocation sections linked to this symbol table count: the indices of others would
        // select unrelated names.
        if (gelf_getshdr(scn, &shdr) == nullptr || (shdr.sh_type != SHT_RELA && shdr.sh_type != SHT_REL) ||
            shdr.sh_link != dynsym_index || shdr.sh_entsize == 0)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (data == nullptr)
            continue;
        const size_t relocations = shdr.sh_size / shdr.sh_entsize;
        for (size_t i = 0; i < relocations; ++i) {
            size_t index = 0;
            // RELA entries carry an addend and REL entries do not, so each needs its own reader;
            // the symbol index is packed into r_info in both.
            if (shdr.sh_type == SHT_RELA) {
                GElf_Rela r;
                if (gelf_getrela(data, static_cast<int>(i), &r) == nullptr)
                    continue;
                index = GELF_R_SYM(r.r_info);
            } else {
                GElf_Rel r;
                if (gelf_getrel(data, static_cast<int>(i), &r) == nullptr)
                    continue;
                index = GELF_R_SYM(r.r_info);
            }
            GElf_Sym sym;
            // Index 0: a relocation against no symbol (a relative one).
            const char *name = index != 0 ? symbol(index, &sym) : nullptr;
            if (name != nullptr)
                on_relocation(name);
        }
    }
    return true;
}

} // namespace

std::string cxx_linkage_export(const std::string &path, const std::string &name) {
    // The parenthesis makes the match exact: "energy_init(" fits "energy_init(void**)" but not
    // "energy_initialization(void**)". As the comparison starts at position 0, a function inside a
    // namespace does not match.
    const std::string wanted = name + "(";
    std::string found;
    walk_dynamic(path, [&](const char *symbol, const GElf_Sym &sym) {
        // An undefined entry is only a reference to the name, not an export.
        if (sym.st_shndx == SHN_UNDEF)
            return false;
        std::string text = demangled(symbol);
        if (text.compare(0, wanted.size(), wanted) != 0)
            return false;
        found = std::move(text);
        return true;
    });
    return found;
}

std::vector<std::string> dynamic_references(const std::string &path, const std::vector<std::string> &names) {
    // One flag per requested name: a symbol met several times is returned once, and the result
    // follows the order of names.
    std::vector<bool> hit(names.size(), false);
    auto note = [&](const char *symbol) {
        auto it = std::find(names.begin(), names.end(), symbol);
        if (it != names.end())
            hit[static_cast<size_t>(it - names.begin())] = true;
    };
    walk_dynamic(
        path,
        [&](const char *symbol, const GElf_Sym &sym) {
            if (sym.st_shndx == SHN_UNDEF)
                note(symbol);
            // Returning false for every symbol lets the walk go on to the relocations, which catch
            // names the object defines itself and still reaches through the table.
            return false;
        },
        note);
    std::vector<std::string> found;
    for (size_t i = 0; i < names.size(); ++i)
        if (hit[i])
            found.push_back(names[i]);
    return found;
}

#else

std::string cxx_linkage_export(const std::string &, const std::string &) {
    return {};
}

std::vector<std::string> dynamic_references(const std::string &, const std::vector<std::string> &) {
    return {};
}

#endif

std::string cxx_linkage_hint(const std::string &path, const std::string &name) {
    const std::string cxx = cxx_linkage_export(path, name);
    return cxx.empty() ? std::string() : "it exports " + cxx + " with C++ linkage: declare it extern \"C\"";
}

} // namespace zel::energy
