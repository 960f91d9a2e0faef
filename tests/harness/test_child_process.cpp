// The child-process helper every test and bench starts programs with: exit
// statuses, where the output goes, the environment, the descriptors a child
// gets, and that nothing is left running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"

using namespace std::chrono_literals;

namespace {

ChildSpec Shell(const std::string& script) {
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    spec.out = ToPipe();
    spec.err = ToPipe();
    return spec;
}

// Runs the script to its end; its stdout.
std::string OutputOf(const ChildSpec& spec) {
    ChildProcess child;
    EXPECT_TRUE(child.Start(spec));
    EXPECT_EQ(child.WaitExit(10s), 0);
    child.ReadToEnd(5s);
    return child.Text(Stream::Out);
}

TEST(ChildProcess, ExitStatusIsTheCodeOr128PlusTheSignal) {
    struct Case {
        const char* script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        ChildProcess child;
        ASSERT_TRUE(child.Start(Shell(c.script))) << c.script;
        EXPECT_EQ(child.WaitExit(10s), c.status) << c.script;
        EXPECT_FALSE(child.running()) << c.script;
        EXPECT_EQ(child.WaitExit(0ms), c.status) << c.script << " (asked again)";
    }
}

TEST(ChildProcess, PipesKeepStdoutAndStderrApartAndAreReadWhileItRuns) {
    ChildProcess child;
    // More than a pipe holds: the wait has to read, or the child never ends.
    ASSERT_TRUE(child.Start(Shell("printf out; printf err >&2; head -c 300000 /dev/zero")));
    ASSERT_EQ(child.WaitExit(20s), 0);
    child.ReadToEnd(5s);
    EXPECT_FALSE(child.Open(Stream::Out));
    EXPECT_FALSE(child.Open(Stream::Err));
    EXPECT_EQ(child.Text(Stream::Out).size(), 3u + 300000u);
    EXPECT_EQ(child.Text(Stream::Out).substr(0, 3), "out");
    EXPECT_EQ(child.Text(Stream::Err), "err");
}

TEST(ChildProcess, OutputToAFileOrNowhere) {
    char dir[] = "/tmp/lumdra_child_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/out.txt";
    { std::ofstream(path) << "an older and longer text"; }
    ChildSpec spec = Shell("printf to-file; printf to-nowhere >&2");
    spec.out = ToFile(path);
    spec.err = ToFile("");  // /dev/null
    ChildProcess child;
    ASSERT_TRUE(child.Start(spec));
    ASSERT_EQ(child.WaitExit(10s), 0);
    EXPECT_FALSE(child.Open(Stream::Out));
    EXPECT_FALSE(child.Open(Stream::Err));
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "to-file");  // emptied first
    unlink(path.c_str());
    rmdir(dir);
}

TEST(ChildProcess, EnvironmentChanges) {
    setenv("LUMDRA_CHILD_KEPT", "kept", 1);
    setenv("LUMDRA_CHILD_GONE", "there", 1);
    setenv("LUMDRA_CHILD_SWAPPED", "old", 1);
    // env itself, not a shell, which would pass on only one of a name.
    ChildSpec spec;
    spec.argv = {"/usr/bin/env"};
    spec.out = ToPipe();
    spec.environment = {{"LUMDRA_CHILD_GONE", std::nullopt},
                        {"LUMDRA_CHILD_SWAPPED", "new"},
                        {"LUMDRA_CHILD_TWICE", "first"},
                        {"LUMDRA_CHILD_TWICE", "second"}};
    std::istringstream lines(OutputOf(spec));
    std::string ours;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("LUMDRA_CHILD_", 0) == 0) ours += line + ";";
    EXPECT_EQ(ours, "LUMDRA_CHILD_KEPT=kept;LUMDRA_CHILD_SWAPPED=new;"
                    "LUMDRA_CHILD_TWICE=first;LUMDRA_CHILD_TWICE=second;");
    unsetenv("LUMDRA_CHILD_KEPT");
    unsetenv("LUMDRA_CHILD_GONE");
    unsetenv("LUMDRA_CHILD_SWAPPED");
}

TEST(ChildProcess, StderrPipeNamedInAVariable) {
    ChildSpec spec = Shell("printf '%s %s' \"$LUMDRA_CHILD_STREAM\" "
                           "\"$(stat -L -c '%d:%i' /proc/self/fd/2)\"");
    spec.name_stderr_pipe_in = "LUMDRA_CHILD_STREAM";
    // $(...) runs stat with the shell's stderr, the pipe itself.
    std::string out = OutputOf(spec);
    size_t space = out.find(' ');
    ASSERT_NE(space, std::string::npos) << out;
    EXPECT_FALSE(out.substr(0, space).empty()) << out;
    EXPECT_EQ(out.substr(0, space), out.substr(space + 1));
}

TEST(ChildProcess, DescriptorsHandedOnLeakedOrClosed) {
    // A descriptor of this process without close-on-exec, as a parent of
    // the test might have left one.
    int stray = fcntl(STDIN_FILENO, F_DUPFD, 100);
    ASSERT_GE(stray, 100);
    std::string probe = "/proc/self/fd/" + std::to_string(stray);
    struct Case {
        int leak;
        bool close_inherited;
        // fds 3, 4, 5 and the stray: o(pen), c(losed) or ? (whatever this
        // process was handed itself: ctest, say, leaves one open)
        const char* expected;
    } cases[] = {
        {0, false, "???o"},
        {0, true, "cccc"},
        {3, false, "oooo"},
        {2, true, "oocc"},
    };
    for (const Case& c : cases) {
        ChildSpec spec = Shell("for f in /proc/self/fd/3 /proc/self/fd/4 /proc/self/fd/5 " + probe +
                               "; do if [ -e $f ]; then printf o; else printf c; fi; done");
        spec.leak_descriptors = c.leak;
        spec.close_inherited = c.close_inherited;
        std::string seen = OutputOf(spec), expected = c.expected;
        for (size_t i = 0; i < expected.size() && i < seen.size(); ++i)
            if (expected[i] == '?') seen[i] = '?';
        EXPECT_EQ(seen, expected) << "leak " << c.leak << ", close inherited " << c.close_inherited;
    }
    close(stray);
}

TEST(ChildProcess, TimeoutLeavesItRunningUntilKilled) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(Shell("exec sleep 30")));
    EXPECT_EQ(child.WaitExit(50ms), std::nullopt);
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.Kill(), 128 + SIGKILL);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.Kill(), 128 + SIGKILL);  // once reaped, the same answer
}

TEST(ChildProcess, DestructorKillsAndReaps) {
    pid_t pid = -1;
    {
        ChildProcess child;
        ASSERT_TRUE(child.Start(Shell("exec sleep 30")));
        pid = child.pid();
        ASSERT_GT(pid, 0);
    }
    // Reaped: the pid names no process of ours any more.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, StartsByPathOrThroughPath) {
    struct Case {
        const char* program;
        bool search_path, starts;
    } cases[] = {
        {"/bin/true", false, true},
        {"true", true, true},
        {"true", false, false},  // not a path, and PATH not searched
        {"/nonexistent/lumdra_nothing", true, false},
    };
    for (const Case& c : cases) {
        ChildSpec spec;
        spec.argv = {c.program};
        spec.search_path = c.search_path;
        ChildProcess child;
        EXPECT_EQ(child.Start(spec), c.starts) << c.program;
        if (c.starts) EXPECT_EQ(child.WaitExit(10s), 0) << c.program;
        else EXPECT_FALSE(child.running()) << c.program;
    }
}

TEST(ChildProcess, ResourceUsageTakenWhenReaped) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(Shell("i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done")));
    ASSERT_EQ(child.WaitExit(60s), 0);
    const rusage& usage = child.usage();
    EXPECT_GT(usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec +
                  usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec,
              0);
}

}  // namespace
