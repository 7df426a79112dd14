// The logger's line format, rotation, thread safety and silence before start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elog.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so checks on
// a missing log fail on content rather than throwing.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Splits on newlines; a final newline does not add an empty last element, so the count equals the
// number of logged lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Gives -1 for a missing path.
long size_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

class Elog : public ::testing::Test {
protected:
    std::string dir, file;
    // Each test gets its own fresh directory from mkdtemp, so no log file or rotated copy from
    // another test can be seen; the template must be a writable array because mkdtemp fills in the
    // X's.
    void SetUp() override {
        char tmpl[] = "/tmp/elog_test_XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/log.txt";
    }
    // Stopping first closes the sink's file before its directory is removed and leaves the logger
    // silent, which the next test's first check relies on.
    void TearDown() override {
        elog::stop();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
};

// Counts calls made while building log arguments: the macros test started() before evaluating
// anything, so the count shows whether arguments were evaluated at all.
int g_evaluated = 0;
int count_evaluation() { return ++g_evaluated; }

TEST_F(Elog, SilentAndArgumentsUnevaluatedBeforeStart) {
    EXPECT_FALSE(elog::started());
    log_e("never %d", count_evaluation());
    log_v("never %s", "x");
    EXPECT_EQ(g_evaluated, 0);
    EXPECT_FALSE(exists(file));
    elog::start_at(file.c_str());
    log_e("now %d", count_evaluation());
    EXPECT_EQ(g_evaluated, 1);
    elog::stop();
    log_e("stopped %d", count_evaluation());
    EXPECT_EQ(g_evaluated, 1);
    EXPECT_EQ(lines_of(slurp(file)).size(), 1u);
}

TEST_F(Elog, LineFormatPerLevel) {
    elog::start_at(file.c_str());
    // The first log call sits on the next line, so the call at index i is expected at line + i.
    int line = __LINE__ + 1;
    log_a("assert %d", 0);
    log_e("error %d", 1);
    log_w("warn %d", 2);
    log_i("info %d", 3);
    log_d("debug %d", 4);
    log_v("verbose %d", 5);
    auto lines = lines_of(slurp(file));
    ASSERT_EQ(lines.size(), 6u);
    char pid[32];
    snprintf(pid, sizeof pid, "pid:%04d", (int)getpid());
    // Each level has its own colour code and letter; the first four levels also print the function
    // name (TestBody), the last two print only file:line.
    struct Want {
        const char* colour;
        char letter;
        bool func;
        const char* text;
    } want[] = {
        {"35", 'A', true, "assert 0"}, {"31", 'E', true, "error 1"},  {"33", 'W', true, "warn 2"},
        {"36", 'I', true, "info 3"},   {"32", 'D', false, "debug 4"}, {"34", 'V', false, "verbose 5"},
    };
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(lines[i]);
        std::string where = want[i].func ? "elog_test.cpp TestBody:" + std::to_string(line + i)
                                         : "elog_test.cpp:" + std::to_string(line + i);
        std::string re = std::string("\\x1b\\[") + want[i].colour + "m" + want[i].letter +
                         "/NO_TAG \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d " + pid + " tid:\\d{4,}\\] \\(" + where +
                         "\\)" + want[i].text + "\\x1b\\[0m";
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(re))) << re;
    }
}

// The text looks like format directives of both printf and brace style; passed as an argument, it
// must come out unchanged, and a 5000-character line must not be cut.
TEST_F(Elog, MessagesAreDataAndNeverCut) {
    elog::start_at(file.c_str());
    std::string tricky = "{} {:>10} %n %s {{}}";
    std::string longtext(5000, 'L');
    log_i("%s", tricky.c_str());
    log_i("got data: %.*s", 5, "abcdefgh");
    log_i("%s|end", longtext.c_str());
    auto lines = lines_of(slurp(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(")" + tricky + "\x1b[0m"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(")got data: abcde\x1b[0m"), std::string::npos);
    EXPECT_NE(lines[2].find(longtext + "|end"), std::string::npos);
}

TEST_F(Elog, RotatesPastTheLimitKeepingFiveOlderFiles) {
    elog::start_at(file.c_str());
    // At about 110 bytes a line, the 1 MiB limit is crossed several times, which fills the five
    // kept copies and drops the earliest lines.
    const int total = 60000;  // about 6.5 MB of lines
    std::string pad(40, 'p');
    for (int i = 0; i < total; i++) log_i("seq %06d %s", i, pad.c_str());
    const char* names[] = {".4", ".3", ".2", ".1", ".0", ""};
    int last_seq = -1;
    for (const char* n : names) {
        std::string p = file + n;
        SCOPED_TRACE(p);
        ASSERT_TRUE(exists(p));
        long sz = size_of(p);
        EXPECT_LE(sz, 1048576);
        if (*n) {
            // The sink rotates only when the next line would pass the limit, so each rotated file
            // falls short of the limit by less than one line, and 200 bytes is more than any of
            // these lines.
            EXPECT_GT(sz, 1048576 - 200);  // full, to within one line
        }
        auto lines = lines_of(slurp(p));
        ASSERT_FALSE(lines.empty());
        // Oldest to newest: sequence numbers keep increasing across files.
        for (auto& l : lines) {
            size_t at = l.find(")seq ");
            ASSERT_NE(at, std::string::npos);
            int seq = atoi(l.c_str() + at + 5);
            if (last_seq < 0) {
                // A first sequence number above zero shows that the earliest lines were discarded
                // with the file that fell off the end.
                EXPECT_GT(seq, 0);  // the oldest lines are gone with the sixth file
            } else {
                EXPECT_EQ(seq, last_seq + 1);
            }
            last_seq = seq;
        }
    }
    EXPECT_EQ(last_seq, total - 1);
    EXPECT_FALSE(exists(file + ".5"));
}

TEST_F(Elog, SafeFromSeveralThreads) {
    elog::start_at(file.c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; i++) log_w("thread %d line %d end", t, i);
        });
    for (auto& th : threads) th.join();
    auto lines = lines_of(slurp(file));
    ASSERT_EQ(lines.size(), 8000u);
    std::regex whole(".*\\)thread [0-3] line \\d+ end\\x1b\\[0m");
    int counts[4] = {0, 0, 0, 0};
    for (auto& l : lines) {
        ASSERT_TRUE(std::regex_match(l, whole)) << l;
        // The character 8 places after the start of ")thread " is the thread's digit, 0 to 3.
        counts[l[l.find(")thread ") + 8] - '0']++;
    }
    for (int c : counts) EXPECT_EQ(c, 2000);
}

// Opening fails while the directory is missing, so the line is dropped; each later line tries to
// open again.
TEST_F(Elog, MissingDirectoryDropsLinesQuietly) {
    std::string gone = dir + "/no/such/dir/log.txt";
    elog::start_at(gone.c_str());
    log_e("into the void %d", 1);
    EXPECT_FALSE(exists(gone));
    // Once the directory appears, lines arrive.
    mkdir((dir + "/no").c_str(), 0777);
    mkdir((dir + "/no/such").c_str(), 0777);
    mkdir((dir + "/no/such/dir").c_str(), 0777);
    log_e("arrives %d", 2);
    EXPECT_NE(slurp(gone).find("arrives 2"), std::string::npos);
}

}  // namespace
