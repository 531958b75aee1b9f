// Bad inputs given to the built executable: each ends in a clear error or in the ordinary
// behaviour, never in a crash, a hang or a sanitizer report.
#include <ent_support.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

// The prebuilt fixture plugins; copied() takes its sources from here and leaves them unchanged.
const fs::path fixtures = fs::path(ENT_FIXTURE_PLUGIN_DIR) / "energy";

// Runs the driver; a run that outlives the deadline is killed and fails the test as a hang.
ent_test_support::child_result run_driver(const std::vector<std::string> &args) {
    // The program's own path has to come first, as argv[0], with the test's arguments after it.
    std::vector<std::string> argv{ENT_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    return ent_test_support::run_program(argv, ent_test_support::child_options().captured());
}

using arguments = std::vector<std::string>;
// Lays out <dir>/energy/ and returns the driver's two arguments.
using setup_f = std::function<arguments(const fs::path &dir)>;

// One bad input: how to lay it out, the exit status it must give, and the pieces of standard error
// that must all be present, in no set order.
struct row {
    const char *name;
    setup_f setup;
    int status;
    std::vector<std::string> err_has;
};

// <dir>/energy/<name> holding content.
setup_f written(const std::string &name, const std::string &content) {
    // The captures are copies because the lambda runs later, in the test body, when the references
    // passed to written() may be gone.
    return [=](const fs::path &d) {
        fs::create_directories(d / "energy");
        // The unnamed stream is closed at the end of this statement, so the content is on disk
        // before the driver starts.
        std::ofstream(d / "energy" / name, std::ios::binary) << content;
        return arguments{d, name};
    };
}

// A fixture plugin copied to <dir>/<sub>/energy/<as>.
setup_f copied(const std::string &fixture, const std::string &as, const std::string &sub = "") {
    return [=](const fs::path &d) {
        // With a sub the driver gets <dir>/<sub> as its plugin directory; the non-ASCII row uses
        // this to put such bytes in the directory as well as in the file name.
        const fs::path dir = sub.empty() ? d : d / sub;
        fs::create_directories(dir / "energy");
        fs::copy_file(fixtures / fixture, dir / "energy" / as, fs::copy_options::overwrite_existing);
        return arguments{dir, as};
    };
}

// Builds the whole table anew at each call. Tests pick their row by index, so the order has to be
// the same each time.
std::vector<row> bad_inputs() {
    return {
        {"plugin path is a directory",
         [](const fs::path &d) {
             // The directory bears the plugin's file name, so the lookup finds it and the error
             // comes from reading it, not from a missing file.
             fs::create_directories(d / "energy" / "dir.so");
             return arguments{d, "dir.so"};
         },
         1,
         {"symplug_open() returned -1 (", "cannot load ",
          "dir.so: cannot read file data: Is a directory (plugins are looked up as"}},
        {"empty file",
         written("empty.so", ""),
         1,
         {"empty.so: file too short (plugins are looked up as <plugin dir>/energy/<plugin file>)\n"}},
        {"text file named .so",
         written("text.so", std::string(16, '#') +
                                " this text file is long enough to be read as an ELF header, and is none\n"),
         1,
         {"text.so: invalid ELF header (plugins are looked up as"}},
        {"undefined symbol refused under RTLD_NOW",
         copied("bad_undefined_symbol.so", "undefined.so"),
         1,
         {"undefined.so: undefined symbol: ent_function_nobody_defines (plugins are looked up as"}},
        {"none of the twelve names",
         copied("bad_no_operation.so", "none.so"),
         1,
         {"gives no sample size: it does not export energy_datasize; energy_init failed (-1: The symbol "
          "energy_init was not found in "}},
        {"every operation fails",
         copied("bad_all_fail.so", "fail.so"),
         1,
         {"fail.so gives no sample size: energy_datasize failed (-103: all_fail: datasize failed); "
          "energy_init failed (-101: all_fail: init failed)\n"}},
        {"non-ASCII path",
         copied("meter_size_zero.so", "z\xc3\xa9ro.so", "pl\xc3\xbcgins-\xe6\x97\xa5"),
         1,
         {"/pl\xc3\xbcgins-\xe6\x97\xa5/energy/z\xc3\xa9ro.so gives no sample size: energy_datasize reported "
          "0 bytes"}},
    };
}

// The parameter is an index into bad_inputs(), not a row.
class badinput : public testing::TestWithParam<size_t> {};

TEST_P(badinput, ends_in_a_clear_error) {
    const row r = bad_inputs()[GetParam()];
    SCOPED_TRACE(r.name);
    const ent_test_support::temp_dir work("ent_badinput");
    ASSERT_FALSE(work.path().empty());
    // The "plugins" folder does not exist yet; the row's setup creates it along with energy/
    // inside it.
    const auto res = run_driver(r.setup(fs::path(work.path()) / "plugins"));
    // Checked apart from the status, so that a driver ended by a signal is told from one that
    // exits with the wrong number.
    EXPECT_TRUE(res.exited) << res.describe() << "\n" << res.err;
    EXPECT_EQ(res.status, r.status) << res.err;
    for (const auto &s : r.err_has)
        EXPECT_THAT(res.err, HasSubstr(s));
    // Sanitizer reports are looked for in the text too, since some let the program go on and exit
    // with the expected status; "runtime error" is the wording of UndefinedBehaviorSanitizer.
    EXPECT_THAT(res.err, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(res.err, Not(HasSubstr("runtime error")));
    // A refused plugin must not lead to a measurement being printed as well.
    EXPECT_THAT(res.out, Not(HasSubstr("Total energy")));
}

INSTANTIATE_TEST_SUITE_P(table, badinput, testing::Range<size_t>(0, bad_inputs().size()),
                         [](const testing::TestParamInfo<size_t> &param_info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names: "text file named .so" becomes "text_file_named__so". Two
                             // rows whose names differ only in punctuation would collide.
                             std::string n = bad_inputs()[param_info.param].name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

} // namespace
