// What Slurm says of jobs, read from scontrol's and sacct's machine-readable lines, the jobs
// that shared a node, and the order in which the two are asked (with stand-ins for both on the
// PATH; the real ones are tested by the scenario).
#include "slurm.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace zel::job_report;

// Takes epoch seconds or Slurm's date form with a T. Words for an unset time give no value, and
// neither does a month 13, a space in place of the T or a stray letter at the end.
TEST(job_report_slurm, times) {
    EXPECT_EQ(slurm_time("1766339769"), 1766339769.0);
    EXPECT_FALSE(slurm_time("Unknown"));
    EXPECT_FALSE(slurm_time("None"));
    EXPECT_FALSE(slurm_time("N/A"));
    EXPECT_FALSE(slurm_time(""));
    EXPECT_FALSE(slurm_time("2026-13-01T00:00:00"));
    EXPECT_FALSE(slurm_time("2026-12-21 17:56:09"));
    EXPECT_FALSE(slurm_time("2026-12-21T17:56:0x"));
    // The date form carries no zone, so its absolute value depends on the machine's. Comparing two
    // times, 61 s apart, holds in any zone without a clock change there.
    auto local = slurm_time("2026-12-21T17:56:09");
    auto later = slurm_time("2026-12-21T17:57:10");
    ASSERT_TRUE(local && later);
    EXPECT_EQ(*later - *local, 61);
}

TEST(job_report_slurm, scontrol_lines) {
    // One job per line, as Key=value words. ReqNodeList stands before NodeList in each line, so a
    // plain search for "NodeList=" would hit the wrong one: job 9 would get n4 although it has no
    // node yet.
    const std::string text =
        "JobId=7 JobName=wrap UserId=root(0) JobState=RUNNING Reason=None RunTime=00:00:03 "
        "StartTime=1766339769 EndTime=Unknown Partition=debug ReqNodeList=n[1-2] NodeList=n[1-2] "
        "BatchHost=n1 "
        "NumNodes=2\n"
        "JobId=8 ArrayJobId=5 ArrayTaskId=3 JobState=COMPLETED StartTime=2026-12-21T17:56:09 "
        "EndTime=2026-12-21T17:56:29 ReqNodeList=(null) NodeList=n3\n"
        "JobId=9 JobState=PENDING StartTime=Unknown EndTime=Unknown ReqNodeList=n4 NodeList=\n";
    auto jobs = parse_scontrol_jobs(text);
    ASSERT_TRUE(jobs) << jobs.why();
    ASSERT_EQ(jobs->size(), 3u);
    const slurm_job &a = (*jobs)[0];
    EXPECT_EQ(a.id, "7");
    EXPECT_EQ(a.nodes, (std::vector<std::string>{"n1", "n2"})) << "NodeList, not ReqNodeList";
    EXPECT_EQ(a.start_s, 1766339769.0);
    EXPECT_FALSE(a.end_s);
    EXPECT_TRUE(a.running());
    EXPECT_EQ(a.from, "scontrol");
    const slurm_job &b = (*jobs)[1];
    // The array id is built from two fields, ArrayJobId=5 and ArrayTaskId=3, in the form users
    // give to Slurm.
    EXPECT_EQ(b.array_id, "5_3");
    EXPECT_EQ(b.nodes, std::vector<std::string>{"n3"});
    ASSERT_TRUE(b.start_s && b.end_s);
    EXPECT_EQ(*b.end_s - *b.start_s, 20);
    EXPECT_FALSE(b.running());
    EXPECT_TRUE((*jobs)[2].nodes.empty()) << "a pending job holds no node";
    EXPECT_FALSE((*jobs)[2].start_s);

    // With no jobs scontrol prints a sentence. It must give an empty list and not the error of a
    // line without a JobId.
    auto none = parse_scontrol_jobs("No jobs in the system\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    struct bad_case {
        const char *text, *says;
    };
    // An id that is no number is treated like a missing one, and a node list with an open bracket
    // is an error, not a job without nodes.
    const bad_case bad[] = {
        {"JobName=x JobState=RUNNING\n", "no JobId="},
        {"JobId=abc JobState=RUNNING\n", "no JobId="},
        {"JobId=3 NodeList=n[1-\n", "NodeList="},
    };
    for (const bad_case &c : bad) {
        SCOPED_TRACE(c.text);
        auto r = parse_scontrol_jobs(c.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.why().find(c.says), std::string::npos) << r.why();
    }
}

TEST(job_report_slurm, sacct_lines) {
    // Five fields between bars: id, nodes, start, end, state. An id with a dot is a step of a job
    // and is skipped, "None assigned" means no nodes, the zeros in n[01-02] are kept in the names,
    // and only the first word of "CANCELLED by 0" is the state.
    const std::string text = "12|n[01-02]|1766339769|1766339789|COMPLETED\n"
                             "12.batch|n01|1766339769|1766339789|COMPLETED\n"
                             "13|None assigned|Unknown|Unknown|PENDING\n"
                             "14|n03|1766339700|Unknown|RUNNING\n"
                             "15|n04|1766339700|1766339710|CANCELLED by 0\n";
    auto jobs = parse_sacct_jobs(text);
    ASSERT_TRUE(jobs) << jobs.why();
    ASSERT_EQ(jobs->size(), 4u) << "the step is no job";
    EXPECT_EQ((*jobs)[0].nodes, (std::vector<std::string>{"n01", "n02"}));
    EXPECT_EQ((*jobs)[0].end_s, 1766339789.0);
    EXPECT_TRUE((*jobs)[1].nodes.empty());
    EXPECT_TRUE((*jobs)[2].running());
    EXPECT_EQ((*jobs)[3].state, "CANCELLED");
    EXPECT_EQ((*jobs)[3].from, "sacct");
    // Too few fields, too many, and a bracket left open.
    for (const char *bad : {"12|n1|1|2\n", "12|n1|1|2|X|extra\n", "12|n[|1|2|X\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_sacct_jobs(bad));
    }
}

TEST(job_report_slurm, jobs_that_share_a_node) {
    auto job = [](std::string id, std::vector<std::string> nodes, double start, std::optional<double> end,
                  std::string state = "COMPLETED") {
        slurm_job j;
        j.id = std::move(id);
        j.nodes = std::move(nodes);
        j.start_s = start;
        j.end_s = end;
        j.state = std::move(state);
        return j;
    };
    const slurm_job me = job("1", {"n1", "n2"}, 100, 200);
    // A job shares when it has a node in common and its time overlaps. The end is exclusive: job 4
    // ends at 100, just when this one starts, and does not count, while job 5 overlaps from 199 to
    // 200 and does. Job 6 has no end and still counts. The list holds the job itself too, which
    // must not be reported as its own neighbour.
    const std::vector<slurm_job> others = {
        me,
        job("2", {"n2"}, 150, 160),                    // inside, on n2
        job("3", {"n3"}, 100, 200),                    // another node
        job("4", {"n1"}, 50, 100),                     // ended as it started
        job("5", {"n1"}, 199, 300),                    // the last second
        job("6", {"n1"}, 20, std::nullopt, "RUNNING"), // still running
        job("7", {"n2"}, 300, 400),                    // after
        job("8", {}, 0, std::nullopt, "PENDING"),
    };
    EXPECT_EQ(sharing_jobs(me, 100, 200, others, 1000), (std::vector<std::string>{"2", "5", "6"}));
    EXPECT_TRUE(sharing_jobs(me, 100, 200, {me}, 1000).empty());
}

// scontrol and sacct stand-ins in a folder first on the PATH; SLURM_CONF names a file that does
// not exist, so that a real client found by mistake fails at once without asking anyone.
class slurm_stand_ins {
  public:
    slurm_stand_ins() {
        std::string t = (std::filesystem::temp_directory_path() / "job_report_slurm_XXXXXX").string();
        if (mkdtemp(t.data()) != nullptr)
            dir_ = t;
        const char *path = std::getenv("PATH");
        setenv("PATH", (dir_.string() + ":" + (path != nullptr ? path : "")).c_str(), 1);
        setenv("SLURM_CONF", (dir_ / "no-such-slurm.conf").c_str(), 1);
    }
    ~slurm_stand_ins() {
        // The error code keeps remove_all from throwing, which in a destructor would end the
        // process.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would delete the folder while the other object still needs it.
    slurm_stand_ins(const slurm_stand_ins &) = delete;
    slurm_stand_ins &operator=(const slurm_stand_ins &) = delete;
    // Writing the same name again replaces the script, so a test can change an answer between two
    // calls. The mode is needed to run it as a command.
    void write(const char *name, const std::string &script) const {
        std::filesystem::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << script;
        chmod(p.c_str(), 0755);
    }
    // A command that was never called has left no log, and the result is then an empty string.
    std::string args_of(const char *name) const {
        std::ifstream in(dir_ / (std::string(name) + ".args"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A shell line that appends the arguments of each call as one line, so the log also shows how
    // often the command ran.
    std::string log(const char *name) const { return "echo \"$*\" >>" + (dir_ / name).string() + ".args\n"; }

  private:
    std::filesystem::path dir_;
};

TEST(job_report_slurm, scontrol_first_then_sacct_for_the_jobs_it_forgot) {
    slurm_stand_ins slurm;
    slurm.write("scontrol", slurm.log("scontrol") +
                                "echo 'JobId=7 JobState=RUNNING StartTime=100 EndTime=Unknown NodeList=n1'\n"
                                "echo 'JobId=8 JobState=COMPLETED StartTime=90 EndTime=150 NodeList=n1'\n");
    // sacct is asked for two things, told apart by their options: the jobs scontrol did not know,
    // and the jobs on their nodes. Job 13 is in neither answer, so it must end up as missing.
    slurm.write("sacct",
                slurm.log("sacct") +
                    "case \"$*\" in\n"
                    "*--jobs=*) echo '12|n[2-3]|200|260|COMPLETED'; echo '12.batch|n2|200|260|COMPLETED' ;;\n"
                    "*--nodelist=*) echo '12|n[2-3]|200|260|COMPLETED'; echo '3|n3|250|300|COMPLETED' ;;\n"
                    "esac\n");
    auto a = ask_slurm({"7", "12", "13"}, 30);
    ASSERT_TRUE(a) << a.why();
    ASSERT_EQ(a->jobs.size(), 2u);
    EXPECT_EQ(a->jobs[0].id, "7");
    EXPECT_EQ(a->jobs[0].from, "scontrol");
    EXPECT_EQ(a->jobs[1].id, "12");
    EXPECT_EQ(a->jobs[1].from, "sacct");
    EXPECT_EQ(a->jobs[1].nodes, (std::vector<std::string>{"n2", "n3"}));
    ASSERT_EQ(a->missing.size(), 1u);
    EXPECT_EQ(a->missing[0].first, "13");
    EXPECT_EQ(a->missing[0].second, "unknown to scontrol, and to sacct");
    // Job 3 runs on n3 from 250 to 300 and job 12 until 260, so they overlap. It appears only in
    // the answer to --nodelist.
    EXPECT_EQ(sharing_jobs(a->jobs[1], 200, 260, a->others, 1000), std::vector<std::string>{"3"})
        << "the jobs beside it from the accounting";
    // Job 8 was not asked for, but scontrol listed it: on n1 until 150, while job 7 started there
    // at 100.
    EXPECT_EQ(sharing_jobs(a->jobs[0], 100, 1000, a->others, 1000), std::vector<std::string>{"8"});
    // Equality shows a single call without a job id: one listing serves both the jobs asked for
    // and their neighbours.
    EXPECT_EQ(slurm.args_of("scontrol"), "show job --oneliner\n");
    const std::string sacct = slurm.args_of("sacct");
    // Job 7 is not in --jobs, since scontrol already answered for it.
    EXPECT_NE(sacct.find("--parsable2 --noheader --allocations --format=JobID,NodeList,Start,End,State "
                         "--jobs=12,13\n"),
              std::string::npos)
        << sacct;
    // Needs --allusers, as a neighbour may belong to another user. The start time's value is left
    // open here.
    EXPECT_NE(sacct.find("--nodelist=n[2-3] --allusers --starttime="), std::string::npos) << sacct;
}

TEST(job_report_slurm, each_failure_is_said) {
    slurm_stand_ins slurm;
    slurm.write("scontrol", "echo 'slurm_load_jobs error: Unable to contact slurm controller' >&2; exit 1\n");
    slurm.write("sacct", "echo 'Slurm accounting storage is disabled' >&2; exit 1\n");
    // The call itself succeeds when both commands fail; the failure is told per job in missing.
    auto a = ask_slurm({"7"}, 30);
    ASSERT_TRUE(a) << a.why();
    EXPECT_TRUE(a->jobs.empty());
    ASSERT_EQ(a->missing.size(), 1u);
    // Both reasons are joined in the order asked, each with its command line, exit status and what
    // it wrote to stderr.
    EXPECT_EQ(
        a->missing[0].second,
        "scontrol: scontrol show job --oneliner exited with status 1: slurm_load_jobs error: Unable to "
        "contact slurm controller; sacct: sacct --parsable2 --noheader --allocations "
        "--format=JobID,NodeList,Start,End,State --jobs=7 exited with status 1: Slurm accounting storage is "
        "disabled");
    // Now both commands exit with 0 but print lines that cannot be read. Those errors must reach
    // the job's reason the same way, with the offending line or field count.
    slurm.write("scontrol", "echo 'JobId=x' ; exit 0\n");
    slurm.write("sacct", "echo '7|n1|1|2'\n");
    auto bad = ask_slurm({"7"}, 30);
    ASSERT_TRUE(bad) << bad.why();
    ASSERT_EQ(bad->missing.size(), 1u);
    EXPECT_NE(bad->missing[0].second.find("scontrol: no JobId= in scontrol's line \"JobId=x\""),
              std::string::npos)
        << bad->missing[0].second;
    EXPECT_NE(bad->missing[0].second.find("has 4 fields, not 5"), std::string::npos)
        << bad->missing[0].second;
}

} // namespace
