#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

enum class In { devnull, closed, numbers };
enum class Out { file, devfull, closed, readonly, gone_reader, full_pipe };

// A system call on fd 1 that the kernel fails with errnum, whatever the file.
struct Fault {
    int nr;
    int errnum;
};

struct Invocation {
    const char *name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;  // none: inherit the test's
    In in;
    Out out;
    std::optional<Fault> fault = std::nullopt;
};

struct Outcome {
    std::string out, err;
    int status;           // exit status, or 128 + signal number
    std::string refused;  // why the kernel would not take the fault's filter
};

std::string slurp(std::FILE *f) {
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        s += static_cast<char>(c);
    return s;
}

// Built before fork: between fork and exec the child makes only system calls.
struct Filter {
    std::array<sock_filter, 9> code;
    sock_fprog prog;
};

void make_filter(const Fault &f, Filter &flt) {
    const auto ld = [](std::size_t off) {
        return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(off));
    };
    const auto ret = [](__u32 k) { return sock_filter BPF_STMT(BPF_RET | BPF_K, k); };
    const auto jeq = [](__u32 k, __u8 jt, __u8 jf) {
        return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf);
    };
    flt.code = {
        ld(offsetof(seccomp_data, arch)),
        jeq(AUDIT_ARCH_X86_64, 1, 0),
        ret(SECCOMP_RET_KILL_PROCESS),
        ld(offsetof(seccomp_data, nr)),
        jeq(static_cast<__u32>(f.nr), 0, 3),
        // The kernel takes fd as unsigned int: the low half of args[0] on
        // little-endian x86-64 is the whole descriptor.
        ld(offsetof(seccomp_data, args)),
        jeq(STDOUT_FILENO, 0, 1),
        ret(SECCOMP_RET_ERRNO | (static_cast<__u32>(f.errnum) & SECCOMP_RET_DATA)),
        ret(SECCOMP_RET_ALLOW),
    };
    flt.prog = {static_cast<unsigned short>(flt.code.size()), flt.code.data()};
}

bool reopen(int fd, const char *path, int flags) {
    int f = open(path, flags | O_CLOEXEC);
    return f >= 0 && dup2(f, fd) == fd;
}

// Reports why the child could not go on, then leaves without running anything
// of the test's.
[[noreturn]] void child_fails(int report, int stage) {
    const int why[2] = {stage, errno};
    (void)!write(report, why, sizeof why);
    _exit(127);
}

// Runs the built program with its three standard streams set up as asked.
Outcome run(const Invocation &s) {
    std::FILE *in = std::tmpfile();
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    EXPECT_TRUE(in && out && err);
    // Two numbers first: a program that read its input would invert 3 mod 10.
    std::fputs("3 10\n", in);
    for (int i = 0; i < 4096; ++i)
        std::fputc("\0\xff- 9\n"[i % 6], in);
    std::fflush(in);
    std::rewind(in);

    int p[2] = {-1, -1};
    if (s.out == Out::gone_reader || s.out == Out::full_pipe) {
        EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        if (s.out == Out::gone_reader) {
            close(p[0]);
            p[0] = -1;
        } else {
            const std::string block(4096, 'x');
            while (write(p[1], block.data(), block.size()) > 0) {
            }
            EXPECT_EQ(errno, EAGAIN);
        }
    }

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
    Filter flt{};
    if (s.fault)
        make_filter(*s.fault, flt);

    int report[2];
    EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
    enum { stage_streams = 1, stage_filter, stage_exec };
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        bool ok = true;
        switch (s.in) {
        case In::devnull: ok = reopen(0, "/dev/null", O_RDONLY); break;
        case In::closed: close(0); break;
        case In::numbers: ok = dup2(fileno(in), 0) == 0; break;
        }
        switch (s.out) {
        case Out::file: ok = ok && dup2(fileno(out), 1) == 1; break;
        case Out::devfull: ok = ok && reopen(1, "/dev/full", O_WRONLY); break;
        case Out::closed: close(1); break;
        case Out::readonly: ok = ok && reopen(1, "/dev/null", O_RDONLY); break;
        case Out::gone_reader:
            ok = ok && signal(SIGPIPE, SIG_IGN) != SIG_ERR && dup2(p[1], 1) == 1;
            break;
        case Out::full_pipe: ok = ok && dup2(p[1], 1) == 1; break;
        }
        ok = ok && dup2(fileno(err), 2) == 2;
        if (!ok)
            child_fails(report[1], stage_streams);
        if (s.fault && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &flt.prog) != 0))
            child_fails(report[1], stage_filter);
        execve(MODINV_PATH, argv.data(), s.env ? envp.data() : environ);
        child_fails(report[1], stage_exec);
    }
    close(report[1]);
    if (p[1] >= 0)
        close(p[1]);

    Outcome o{"", "", -1, ""};
    int why[2] = {0, 0};
    if (pid < 0) {
        ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    } else {
        ssize_t n = read(report[0], why, sizeof why);
        int w = 0;
        EXPECT_EQ(waitpid(pid, &w, 0), pid);
        o.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
        if (n == sizeof why && why[0] == stage_filter)
            o.refused =
                std::string("the kernel refused the seccomp filter: ") + std::strerror(why[1]);
        else if (n != 0)
            ADD_FAILURE() << "cannot start " MODINV_PATH " (stage " << why[0]
                          << "): " << std::strerror(why[1]);
    }
    close(report[0]);
    // A full pipe's reader stays until the program has ended.
    if (p[0] >= 0)
        close(p[0]);
    o.out = slurp(out);
    o.err = slurp(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return o;
}

TEST(Modinv, PrintsExactly13AndExitsZeroWhateverItIsGiven) {
    const std::vector<std::string> locale = {"LC_ALL=de_DE.UTF-8", "LANG=ar_EG.UTF-8"};
    // Arguments and input hold 3 and 10, whose inverse is 7: a program that
    // read either would print something else.
    const Invocation invocations[] = {
        {"plain run", {}, std::nullopt, In::devnull, Out::file},
        {"arguments", {"3", "10", "--help", "-", "", "a b"}, std::nullopt, In::devnull, Out::file},
        {"stdin closed", {}, std::nullopt, In::closed, Out::file},
        {"numbers on stdin", {}, std::nullopt, In::numbers, Out::file},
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

TEST(Modinv, ReportsEveryFailureToWriteAndExitsOne) {
    const struct {
        const char *name;
        Out out;
        std::optional<Fault> fault;
        const char *reason;
        const char *written;  // what reached the file, where stdout is one
    } cases[] = {
        {"stdout on /dev/full", Out::devfull, std::nullopt, "No space left on device", nullptr},
        {"stdout closed", Out::closed, std::nullopt, "Bad file descriptor", nullptr},
        {"stdout read-only", Out::readonly, std::nullopt, "Bad file descriptor", nullptr},
        {"reader gone, SIGPIPE ignored", Out::gone_reader, std::nullopt, "Broken pipe", nullptr},
        {"full non-blocking pipe", Out::full_pipe, std::nullopt, "Resource temporarily unavailable",
         nullptr},
        {"write gives EIO", Out::file, Fault{SYS_write, EIO}, "Input/output error", ""},
        {"write gives EDQUOT", Out::file, Fault{SYS_write, EDQUOT}, "Disk quota exceeded", ""},
        // The digits are written; only closing fails.
        {"close gives EIO", Out::file, Fault{SYS_close, EIO}, "Input/output error", "13"},
        {"close gives EDQUOT", Out::file, Fault{SYS_close, EDQUOT}, "Disk quota exceeded", "13"},
    };
    const char *ci = std::getenv("CI");
    std::string skipped;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run({c.name, {}, std::nullopt, In::devnull, c.out, c.fault});
        if (!o.refused.empty()) {
            if (ci && *ci)
                ADD_FAILURE() << o.refused;
            else
                skipped = o.refused;
            continue;
        }
        EXPECT_EQ(o.err, std::string("modinv: write error: ") + c.reason + "\n");
        EXPECT_EQ(o.status, 1);
        if (c.written) {
            EXPECT_EQ(o.out, c.written);
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "rows with a seccomp fault skipped: " << skipped;
}

}  // namespace
