// What Slurm says of jobs, read from scontrol's and sacct's machine-readable lines, and the jobs
// that shared a node.
#include "slurm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zel::job_report;

TEST(job_report_slurm, times) {
    EXPECT_EQ(slurm_time("1766339769"), 1766339769.0);
    EXPECT_FALSE(slurm_time("Unknown"));
    EXPECT_FALSE(slurm_time("None"));
    EXPECT_FALSE(slurm_time("N/A"));
    EXPECT_FALSE(slurm_time(""));
    EXPECT_FALSE(slurm_time("2026-13-01T00:00:00"));
    EXPECT_FALSE(slurm_time("2026-12-21 17:56:09"));
    EXPECT_FALSE(slurm_time("2026-12-21T17:56:0x"));
    auto local = slurm_time("2026-12-21T17:56:09");
    auto later = slurm_time("2026-12-21T17:57:10");
    ASSERT_TRUE(local && later);
    EXPECT_EQ(*later - *local, 61);
}

TEST(job_report_slurm, scontrol_lines) {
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
    EXPECT_EQ(b.array_id, "5_3");
    EXPECT_EQ(b.nodes, std::vector<std::string>{"n3"});
    ASSERT_TRUE(b.start_s && b.end_s);
    EXPECT_EQ(*b.end_s - *b.start_s, 20);
    EXPECT_FALSE(b.running());
    EXPECT_TRUE((*jobs)[2].nodes.empty()) << "a pending job holds no node";
    EXPECT_FALSE((*jobs)[2].start_s);

    auto none = parse_scontrol_jobs("No jobs in the system\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    struct bad_case {
        const char *text, *says;
    };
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

} // namespace
