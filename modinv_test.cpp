#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

enum class In { devnull, closed, junk };
enum class Out { file, devfull, closed };

struct Invocation {
    const char *name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;  // none: inherit the test's
    In in;
    Out out;
};

struct Outcome {
    std::string out, err;
    int status;  // exit status, or 128 + signal number
};

std::string slurp(std::FILE *f) {
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        s += static_cast<char>(c);
    return s;
}

// Runs the built program with its three standard streams set up as asked.
Outcome run(const Invocation &s) {
    std::FILE *in = std::tmpfile();
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    EXPECT_TRUE(in && out && err);
    for (int i = 0; i < 4096; ++i)
        std::fputc("7 15\n\0\xff-"[i % 8], in);
    std::fflush(in);
    std::rewind(in);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    switch (s.in) {
    case In::devnull: posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0); break;
    case In::closed: posix_spawn_file_actions_addclose(&fa, 0); break;
    case In::junk: posix_spawn_file_actions_adddup2(&fa, fileno(in), 0); break;
    }
    switch (s.out) {
    case Out::file: posix_spawn_file_actions_adddup2(&fa, fileno(out), 1); break;
    case Out::devfull: posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0); break;
    case Out::closed: posix_spawn_file_actions_addclose(&fa, 1); break;
    }
    posix_spawn_file_actions_adddup2(&fa, fileno(err), 2);

    std::vector<std::string> argv_s = {MODINV_PATH};
    argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = s.env.value_or(std::vector<std::string>{});
    for (std::string &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc =
        posix_spawn(&pid, MODINV_PATH, &fa, nullptr, argv.data(), s.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    int w = -1;
    if (rc != 0)
        ADD_FAILURE() << "cannot start " MODINV_PATH ": " << std::strerror(rc);
    else
        EXPECT_EQ(waitpid(pid, &w, 0), pid);

    Outcome o{slurp(out), slurp(err), WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w)};
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return o;
}

TEST(Modinv, PrintsExactly13AndExitsZeroWhateverItIsGiven) {
    const std::vector<std::string> locale = {"LC_ALL=de_DE.UTF-8", "LANG=ar_EG.UTF-8"};
    const Invocation invocations[] = {
        {"plain run", {}, std::nullopt, In::devnull, Out::file},
        {"arguments", {"7", "15", "--help", "-", "", "a b"}, std::nullopt, In::devnull, Out::file},
        {"stdin closed", {}, std::nullopt, In::closed, Out::file},
        {"stdin full of junk", {}, std::nullopt, In::junk, Out::file},
        {"empty environment", {}, std::vector<std::string>{}, In::devnull, Out::file},
        {"foreign locale", {}, locale, In::devnull, Out::file},
    };
    for (const Invocation &s : invocations) {
        SCOPED_TRACE(s.name);
        Outcome o = run(s);
        EXPECT_EQ(o.out, "13");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.status, 0);
    }
}

TEST(Modinv, ReportsAFailedWriteAndExitsOne) {
    const struct {
        Invocation s;
        int errnum;
    } cases[] = {
        {{"stdout on /dev/full", {}, std::nullopt, In::devnull, Out::devfull}, ENOSPC},
        {{"stdout closed", {}, std::nullopt, In::devnull, Out::closed}, EBADF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s.name);
        Outcome o = run(c.s);
        EXPECT_EQ(o.err, std::string("modinv: write error: ") + std::strerror(c.errnum) + "\n");
        EXPECT_EQ(o.status, 1);
    }
}

}  // namespace
