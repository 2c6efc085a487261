// SPDX-License-Identifier: MIT

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

// numbers and terminal both hold "3 10" first.
enum class In { devnull, closed, numbers, terminal };
enum class Out {
    file,
    devfull,
    closed,
    readonly,
    gone_reader,                  // SIGPIPE at its default
    gone_reader_sigpipe_ignored,  // as a shell started with SIGPIPE ignored leaves it
    full_pipe,
    terminal,
};

// The audit architecture the kernel reports for this target's system calls,
// which gives SYS_write and SYS_close their meaning; 0 where it is not known
// for certain. x32 reports AUDIT_ARCH_X86_64 with __X32_SYSCALL_BIT in nr,
// and big-endian aarch64 reports the little-endian AUDIT_ARCH_AARCH64, so
// both are left unknown.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr __u32 audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr __u32 audit_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr __u32 audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARM_EABI__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr __u32 audit_arch = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr __u32 audit_arch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr __u32 audit_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__powerpc64__)
constexpr __u32 audit_arch = AUDIT_ARCH_PPC64;
#elif defined(__s390x__)
constexpr __u32 audit_arch = AUDIT_ARCH_S390X;
#else
constexpr __u32 audit_arch = 0;
#endif

// The kernel takes fd as unsigned int: the low half of the 64-bit args[0].
constexpr std::size_t fd_offset =
    offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);

// How long one run may take, from fork until its output is read. A test runs
// modinv at most ten times, so a program that hangs fails each row with its
// own message within the 60 s that ctest gives a test.
constexpr std::chrono::seconds time_limit(5);
using Clock = std::chrono::steady_clock;

// A system call on fd 1 that the kernel fails with errnum, whatever the file.
struct Fault {
    int nr;
    int errnum;
};

using Environment = std::vector<std::string>;

// How one run is set up; a plain run unless a field says otherwise. The
// fields that rows vary most come first.
struct Invocation {
    Out out = Out::file;
    In in = In::devnull;
    std::vector<std::string> args = {};
    std::optional<Environment> env = std::nullopt;  // none: the test's, from inherited()
    std::optional<Fault> fault = std::nullopt;
    bool probe = false;  // runs the stdout probe below instead of modinv
};

struct Outcome {
    std::string out, err;
    int exit_status = -1;  // as passed to exit; -1 if the program did not exit
    int killed_by = 0;     // the signal that ended the program; 0 if none did
};

struct CloseFile {
    void operator()(std::FILE *f) const {
        std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Started with a standard descriptor closed, the tests' own files and pipes
// would take it, and a child's dup2 onto it would keep the wrong file or
// clobber a pipe. /dev/null holds each such descriptor for the whole run.
const bool standard_descriptors_held = [] {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            return false;
    return true;
}();

// Exec'd with probe_variable set, the test binary is a dynamic program of
// the same kind as a dynamic modinv, built by the same compiler with the same
// flags, and answers whether descriptor 1, closed before exec, is still
// closed when it starts: with status 0 if it is, and otherwise with
// probe_taken and what is open there on standard error. The constructor's
// priority puts it before every other initialiser in the binary,
// standard_descriptors_held above among them, so that only the loader and the
// shared libraries have run. It is known by the variable, not by its name,
// which an emulator need not pass on: the binary would then run the whole
// suite again, and this probe in it.
const char *const probe_name = "modinv_tests: stdout probe";
const char *const probe_variable = "MODINV_TESTS_STDOUT_PROBE";
constexpr int probe_taken = 3;  // a status that neither GoogleTest nor a sanitizer gives

__attribute__((constructor(101))) void answer_as_the_probe() {
    if (std::getenv(probe_variable) == nullptr)
        return;
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0)
        _exit(0);
    std::array<char, 256> what{};
    const ssize_t n = readlink("/proc/self/fd/1", what.data(), what.size() - 1);
    if (n > 0)
        (void)!write(STDERR_FILENO, what.data(), static_cast<std::size_t>(n));
    _exit(probe_taken);
}

// The test binary as it was started: the kernel's copy of the name that exec
// was given, which is good for exec again from the same directory.
const char *test_binary() {
    const unsigned long name = getauxval(AT_EXECFN);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds addresses as numbers.
    return name != 0 ? reinterpret_cast<const char *>(name) : "";
}

// Whether the ELF file at path names a program interpreter, the dynamic
// loader, which loads preloads before main; none if it cannot be read. A
// static binary, static-pie included, names none. Read from the file, since
// the build links modinv dynamically when it cannot link it statically.
std::optional<bool> has_interpreter(const char *path) {
    const File f(std::fopen(path, "rb"));
    ElfW(Ehdr) eh{};
    constexpr unsigned char this_class = sizeof(ElfW(Addr)) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (!f || std::fread(&eh, sizeof eh, 1, f.get()) != 1 ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != this_class ||
        eh.e_phentsize != sizeof(ElfW(Phdr)))
        return std::nullopt;
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        ElfW(Phdr) ph{};
        if (std::fseek(f.get(), static_cast<long>(eh.e_phoff + i * sizeof ph), SEEK_SET) != 0 ||
            std::fread(&ph, sizeof ph, 1, f.get()) != 1)
            return std::nullopt;
        if (ph.p_type == PT_INTERP)
            return true;
    }
    return false;
}

// Not inherited by the program, which gets only its three standard streams.
File scratch_file() {
    File f(std::tmpfile());
    if (f && fcntl(fileno(f.get()), F_SETFD, FD_CLOEXEC) != 0) {
        const int why = errno;
        f.reset();
        errno = why;
    }
    return f;
}

std::string slurp(std::FILE *f) {
    std::string s;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        s += static_cast<char>(c);
    return s;
}

// Built before fork: between fork and exec the child makes only system calls.
struct Filter {
    std::array<sock_filter, 8> code;
    sock_fprog prog;
};

// Fails f.nr on fd 1 with f.errnum before the kernel runs it. The call is
// not made, so an injected close failure leaves descriptor 1 open, which a
// real one does not: Linux frees the descriptor even when close fails. Calls
// of another architecture (int 0x80 from an x86-64 process, say) number
// other calls and are let through.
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
        jeq(audit_arch, 0, 5),
        ld(offsetof(seccomp_data, nr)),
        jeq(static_cast<__u32>(f.nr), 0, 3),
        ld(fd_offset),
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

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A pseudo-terminal. The program gets slave, blocking as terminals are; held
// is the test's own opening of the slave, non-blocking so that writing to it
// cannot hang. Both stay open until the output has been read, since a master
// with no slave left may give EIO before the last bytes.
struct Terminal {
    int master = -1, slave = -1, held = -1;

    Terminal() = default;
    Terminal(const Terminal &) = delete;
    Terminal(Terminal &&) = delete;
    Terminal &operator=(const Terminal &) = delete;
    Terminal &operator=(Terminal &&) = delete;

    // None once the terminal is open; otherwise the call that failed, and why.
    std::optional<std::string> open() {
        const auto failed = [](const std::string &call) {
            return call + " failed: " + std::strerror(errno);
        };
        if ((master = posix_openpt(O_RDWR | O_NOCTTY)) < 0)
            return failed("posix_openpt");
        if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || fcntl(master, F_SETFL, O_NONBLOCK) != 0)
            return failed("fcntl of the master");
        if (grantpt(master) != 0)
            return failed("grantpt");
        if (unlockpt(master) != 0)
            return failed("unlockpt");
        std::array<char, 128> name{};
        // It returns the error rather than setting errno.
        if (const int e = ptsname_r(master, name.data(), name.size()); e != 0) {
            errno = e;
            return failed("ptsname_r");
        }
        if ((slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 ||
            (held = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) < 0)
            return failed(std::string("open of the slave ") + name.data());
        return std::nullopt;
    }

    // Types line ahead, so that it is waiting, complete, when the program
    // starts. Echo is turned off first, as the line discipline echoes input
    // when it takes it in: when stdout is this terminal too, the echo would
    // reach the master among the bytes the program writes.
    bool type_ahead(const std::string &line) const {
        termios t{};
        if (tcgetattr(slave, &t) != 0)
            return false;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        return tcsetattr(slave, TCSANOW, &t) == 0 &&
               write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // Everything the program wrote, exactly as the terminal's reader sees
    // it. Called once the program has ended: a mark written then through
    // held comes after all of its bytes, so reading up to the mark is
    // reading all of them, however late the kernel hands them over.
    std::string output(Clock::time_point deadline) const {
        const std::string mark = "<end of output>";
        std::string got;
        if (write(held, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) {
            ADD_FAILURE() << "cannot write to the terminal: " << std::strerror(errno);
            return got;
        }
        while (got.size() < mark.size() ||
               got.compare(got.size() - mark.size(), mark.size(), mark) != 0) {
            pollfd p = {master, POLLIN, 0};
            int ready = poll(&p, 1, ms_left(deadline));
            if (ready == 0 || (ready < 0 && errno != EINTR)) {
                ADD_FAILURE() << "the terminal gave only \"" << got << "\" in time";
                return got;
            }
            std::array<char, 256> buf;
            ssize_t n = read(master, buf.data(), buf.size());
            if (n > 0)
                got.append(buf.data(), static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ADD_FAILURE() << "cannot read the terminal: "
                              << (n == 0 ? "it has closed" : std::strerror(errno));
                return got;
            }
        }
        got.resize(got.size() - mark.size());
        return got;
    }

    ~Terminal() {
        for (int fd : {master, slave, held})
            if (fd >= 0)
                close(fd);
    }
};

// Reaps pid and records in o how it ended, killing it if it is still running
// at the deadline. Polled, because waitpid takes no timeout.
void reap(const char *program, pid_t pid, Clock::time_point deadline, Outcome &o) {
    int w = 0;
    pid_t r;
    while ((r = waitpid(pid, &w, WNOHANG)) == 0 || (r < 0 && errno == EINTR)) {
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << program << " did not end within " << time_limit.count() << " s";
            kill(pid, SIGKILL);
            while ((r = waitpid(pid, &w, 0)) < 0 && errno == EINTR) {
            }
            break;
        }
        timespec tick{};
        tick.tv_nsec = 1000000;
        nanosleep(&tick, nullptr);
    }
    if (r != pid) {
        ADD_FAILURE() << "cannot wait for " << program << ": " << std::strerror(errno);
        return;
    }
    if (WIFEXITED(w))
        o.exit_status = WEXITSTATUS(w);
    else if (WIFSIGNALED(w))
        o.killed_by = WTERMSIG(w);
}

// What a child tells the test when it cannot go on: the call that failed, a
// literal of this binary, which fork leaves at the same address in both
// processes, and the errno it gave.
struct Report {
    const char *call;
    int errnum;
};

// Reports why the child could not go on, then leaves without running anything
// of the test's.
[[noreturn]] void child_fails(int fd, const char *call) {
    const Report r = {call, errno};
    (void)!write(fd, &r, sizeof r);
    _exit(127);
}

// What the child reported on fd: empty when its exec, or its exit, closed
// the pipe without a word. A pipe that gives neither fails the test.
std::string failure_reported(int fd, Clock::time_point deadline, const char *child) {
    Report r{};
    pollfd ready = {fd, POLLIN, 0};
    const ssize_t n = poll(&ready, 1, ms_left(deadline)) == 1 ? read(fd, &r, sizeof r) : -1;
    if (n == sizeof r)
        return std::string(r.call) + " failed: " + std::strerror(r.errnum);
    if (n != 0)
        ADD_FAILURE() << "cannot tell how far " << child << " got";
    return "";
}

// The test's own environment, for a row that gives none. A row that closes a
// standard descriptor leaves it free, and the dynamic loader opens files in
// the program before main when its variables ask: a preload or an audit
// library may open one, as libfaketime does where reproducible builds use
// it, and so do LD_DEBUG_OUTPUT and LD_PROFILE. Such a file takes the
// descriptor, and the row no longer tests a closed stream. Such rows run
// without the loader's variables, all but the library path.
std::vector<std::string> inherited(bool frees_a_descriptor) {
    std::vector<std::string> env;
    const auto for_the_loader = [](const std::string &v) {
        return v.rfind("LD_", 0) == 0 && v.rfind("LD_LIBRARY_PATH=", 0) != 0;
    };
    for (char **e = environ; *e != nullptr; ++e)
        if (!frees_a_descriptor || !for_the_loader(*e))
            env.emplace_back(*e);
    return env;
}

// Runs the built program, or the probe, with its three standard streams set
// up as how asks, and collects what it did. What how needs of the machine,
// its test has checked first.
Outcome run(const Invocation &how) {
    Outcome o;
    if (!standard_descriptors_held) {
        ADD_FAILURE() << "cannot open /dev/null on a closed standard descriptor";
        return o;
    }
    const char *const program = how.probe ? test_binary() : MODINV_PATH;
    const Clock::time_point deadline = Clock::now() + time_limit;
    const File in = scratch_file();
    const File out = scratch_file();
    const File err = scratch_file();
    if (!in || !out || !err) {
        ADD_FAILURE() << "cannot make a scratch file: " << std::strerror(errno);
        return o;
    }
    // Taken before fork: fileno is not async-signal-safe.
    const int in_fd = fileno(in.get());
    const int out_fd = fileno(out.get());
    const int err_fd = fileno(err.get());
    // Two numbers first: a program that read its input would invert 3 mod 10.
    const std::string numbers = "3 10\n";
    std::fputs(numbers.c_str(), in.get());
    for (int i = 0; i < 4096; ++i)
        std::fputc("\0\xff- 9\n"[i % 6], in.get());
    if (std::fflush(in.get()) != 0 || std::ferror(in.get()) != 0) {
        ADD_FAILURE() << "cannot write the input file: " << std::strerror(errno);
        return o;
    }
    std::rewind(in.get());

    // When both streams are terminals, they are the same one.
    Terminal tty;
    if (how.in == In::terminal || how.out == Out::terminal) {
        if (const std::optional<std::string> why = tty.open()) {
            ADD_FAILURE() << "cannot open a pseudo-terminal: " << *why;
            return o;
        }
    }
    if (how.in == In::terminal && !tty.type_ahead(numbers)) {
        ADD_FAILURE() << "cannot type at the terminal: " << std::strerror(errno);
        return o;
    }

    int report[2] = {-1, -1};
    int p[2] = {-1, -1};
    const bool piped = how.out == Out::gone_reader || how.out == Out::gone_reader_sigpipe_ignored ||
                       how.out == Out::full_pipe;
    if (pipe2(report, O_CLOEXEC) != 0 || (piped && pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)) {
        ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
        for (int fd : report)
            if (fd >= 0)
                close(fd);
        return o;
    }
    if (how.out == Out::full_pipe) {
        const std::string block(4096, 'x');
        while (write(p[1], block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
    } else if (piped) {
        close(p[0]);
        p[0] = -1;
    }
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);

    std::vector<std::string> argv_s = {how.probe ? probe_name : MODINV_PATH};
    argv_s.insert(argv_s.end(), how.args.begin(), how.args.end());
    Environment env_s =
        how.env ? *how.env : inherited(how.in == In::closed || how.out == Out::closed);
    if (how.probe)
        env_s.push_back(std::string(probe_variable) + "=1");
    // Null-terminated, as execve takes them.
    std::vector<char *> argv(argv_s.size() + 1), envp(env_s.size() + 1);
    const auto c_str = [](std::string &a) { return a.data(); };
    std::transform(argv_s.begin(), argv_s.end(), argv.begin(), c_str);
    std::transform(env_s.begin(), env_s.end(), envp.begin(), c_str);
    Filter flt{};
    if (how.fault)
        make_filter(*how.fault, flt);

    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        bool ok = true;
        switch (how.in) {
        case In::devnull: ok = reopen(0, "/dev/null", O_RDONLY); break;
        case In::closed: close(0); break;
        case In::numbers: ok = dup2(in_fd, 0) == 0; break;
        case In::terminal: ok = dup2(tty.slave, 0) == 0; break;
        }
        switch (how.out) {
        case Out::file: ok = ok && dup2(out_fd, 1) == 1; break;
        case Out::devfull: ok = ok && reopen(1, "/dev/full", O_WRONLY); break;
        case Out::closed: close(1); break;
        case Out::readonly: ok = ok && reopen(1, "/dev/null", O_RDONLY); break;
        // Set either way: an ignored or blocked SIGPIPE would be inherited
        // from whatever started the tests.
        case Out::gone_reader:
            ok = ok && signal(SIGPIPE, SIG_DFL) != SIG_ERR &&
                 sigprocmask(SIG_UNBLOCK, &sigpipe, nullptr) == 0 && dup2(p[1], 1) == 1;
            break;
        case Out::gone_reader_sigpipe_ignored:
            ok = ok && signal(SIGPIPE, SIG_IGN) != SIG_ERR && dup2(p[1], 1) == 1;
            break;
        case Out::full_pipe: ok = ok && dup2(p[1], 1) == 1; break;
        case Out::terminal: ok = ok && dup2(tty.slave, 1) == 1; break;
        }
        ok = ok && dup2(err_fd, 2) == 2;
        if (!ok)
            child_fails(report[1], "setting up its standard streams");
        if (how.fault && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            child_fails(report[1], "prctl(PR_SET_NO_NEW_PRIVS)");
        // no_seccomp() has seen the kernel take a filter in a child set up as
        // this one, so a refusal is the fault filter's own.
        if (how.fault && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &flt.prog) != 0)
            child_fails(report[1],
                        "seccomp(SECCOMP_SET_MODE_FILTER) of the fault's filter, where one that "
                        "allows all is taken,");
        execve(program, argv.data(), envp.data());
        child_fails(report[1], "execve");
    }
    close(report[1]);
    if (p[1] >= 0)
        close(p[1]);

    if (pid < 0) {
        ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    } else {
        const std::string failed = failure_reported(report[0], deadline, program);
        reap(program, pid, deadline, o);
        if (!failed.empty())
            ADD_FAILURE() << "cannot start " << program << ": " << failed;
        if (how.out == Out::terminal)
            o.out = tty.output(deadline);
    }
    close(report[0]);
    // A full pipe's reader stays until the program has ended.
    if (p[0] >= 0)
        close(p[0]);
    if (how.out != Out::terminal)
        o.out = slurp(out.get());
    o.err = slurp(err.get());
    return o;
}

// What the machine must give a test, each tried in the conditions of the
// test's rows. Each returns why it cannot, or none if it can; a premise that
// cannot even be tried fails the test.

// Opened and written to, since a /dev may lack the device and a fake root's
// mknod leaves a plain file, which takes the byte.
std::optional<std::string> no_full_device() {
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("no full device: open of /dev/full failed: ") + std::strerror(errno);
    const char byte = 0;
    const ssize_t n = write(fd, &byte, 1);
    const int why = errno;
    close(fd);
    if (n < 0 && why == ENOSPC)
        return std::nullopt;
    return std::string("no full device: a write to /dev/full ") +
           (n >= 0 ? "took the byte" : std::string("failed: ") + std::strerror(why)) +
           ", where the device fails it with ENOSPC";
}

std::optional<std::string> no_pseudo_terminal() {
    Terminal tty;
    if (const std::optional<std::string> why = tty.open())
        return "no pseudo-terminal: " + *why;
    return std::nullopt;
}

// Tried in a child, as a row installs its fault's filter between fork and
// exec, with a filter that allows everything: a sandbox's own filter may
// refuse seccomp or prctl, and an emulator may not implement them.
std::optional<std::string> no_seccomp() {
    if (audit_arch == 0)
        return "no seccomp audit architecture is known for this target";
    std::array<sock_filter, 1> allow = {sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    const sock_fprog prog = {static_cast<unsigned short>(allow.size()), allow.data()};
    const char *const child = "the seccomp check";
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            child_fails(report[1], "prctl(PR_SET_NO_NEW_PRIVS)");
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            child_fails(report[1], "seccomp(SECCOMP_SET_MODE_FILTER)");
        _exit(0);
    }
    close(report[1]);
    std::string failed;
    if (pid < 0) {
        ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    } else {
        const Clock::time_point deadline = Clock::now() + time_limit;
        failed = failure_reported(report[0], deadline, child);
        Outcome ended;
        reap(child, pid, deadline, ended);
        if (failed.empty() && (ended.exit_status != 0 || ended.killed_by != 0))
            ADD_FAILURE() << child << " gave status " << ended.exit_status << " and signal "
                          << ended.killed_by;
    }
    close(report[0]);
    if (failed.empty())
        return std::nullopt;
    return "seccomp filter not installed: " + failed;
}

// Why a dynamic modinv would find descriptor 1 open, though the row closes it
// before exec. The environment is cleaned of the loader's variables, but a
// library listed in /etc/ld.so.preload is loaded into every dynamic program
// all the same, and a file it opens takes the descriptor. Tried with the
// probe, run as the row runs modinv.
std::optional<std::string> stdout_taken_at_start() {
    const std::optional<bool> dynamic = has_interpreter(MODINV_PATH);
    if (!dynamic) {
        ADD_FAILURE() << "cannot read the ELF program headers of " MODINV_PATH;
        return std::nullopt;
    }
    if (!*dynamic)  // no loader, so nothing is preloaded
        return std::nullopt;
    Invocation probe;
    probe.out = Out::closed;
    probe.probe = true;
    const Outcome o = run(probe);
    if (o.exit_status == 0 && o.err.empty())
        return std::nullopt;
    if (o.exit_status == probe_taken)
        return "stdout closed before exec is open" + (o.err.empty() ? "" : " on " + o.err) +
               " when a dynamic program starts: a library that the dynamic loader preloads "
               "into every program, such as one listed in /etc/ld.so.preload, takes it";
    ADD_FAILURE() << "the stdout probe " << test_binary() << " gave status " << o.exit_status
                  << ", signal " << o.killed_by << " and \"" << o.err << "\" on stderr";
    return std::nullopt;
}

// Under MODINV_STRICT_TESTS=1, as .ci/run sets it, a test whose premise the
// machine does not give fails; otherwise it is skipped, with the reason.
void cannot_run(const std::string &why) {
    const char *strict = std::getenv("MODINV_STRICT_TESTS");
    if (strict != nullptr && std::strcmp(strict, "1") == 0)
        ADD_FAILURE() << why << " (a failure, not a skip, under MODINV_STRICT_TESTS=1)";
    else
        GTEST_SKIP() << why;
}

// Whether the test may go on to its rows: not if its premise found something
// missing, nor if trying the premise failed the test.
bool given(const std::optional<std::string> &missing) {
    if (testing::Test::HasFailure())
        return false;
    if (missing)
        cannot_run(*missing);
    return !missing;
}

// Exactly 13 on stdout, nothing on stderr, and exit 0 with no signal.
void expect_13(const Invocation &how) {
    const Outcome o = run(how);
    EXPECT_EQ(o.out, "13");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.killed_by, 0);
}

// Exactly "modinv: write error: <reason>" and a newline on stderr, and exit 1
// with no signal. Returns what reached stdout.
std::string expect_write_error(const Invocation &how, const std::string &reason) {
    const Outcome o = run(how);
    EXPECT_EQ(o.err, "modinv: write error: " + reason + "\n");
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.killed_by, 0);
    return o.out;
}

// The comment above each row completes "it catches a program that".

TEST(Modinv, PrintsExactly13AndExitsZeroWhateverItIsGiven) {
    struct Row {
        const char *name;
        In in = In::devnull;
        std::vector<std::string> args = {};
        std::optional<Environment> env = std::nullopt;  // none: the test's own
    };
    const Environment locale = {"LC_ALL=de_DE.UTF-8", "LANG=ar_EG.UTF-8"};
    const Row rows[] = {
        // Prints a newline or anything else, writes to stderr, or exits non-zero.
        {"plain run"},
        // Reads its arguments (it would print 7, the inverse of 3 mod 10), or
        // rejects them.
        {"arguments", In::devnull, {"3", "10", "--help", "-", "", "a b"}},
        // Prints usage for --help.
        {"--help alone", In::devnull, {"--help"}},
        // Needs standard input open.
        {"stdin closed", In::closed},
        // Reads standard input ("3 10", then 4 KiB of junk).
        {"numbers on stdin", In::numbers},
        // Needs a variable such as PATH or HOME.
        {"empty environment", In::devnull, {}, Environment{}},
        // Takes its locale from the environment, and throws where that locale
        // is not installed.
        {"foreign locale", In::devnull, {}, locale},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_13({Out::file, r.in, r.args, r.env});
    }
}

TEST(Modinv, PrintsExactly13AndExitsZeroAtATerminal) {
    if (!given(no_pseudo_terminal()))
        return;
    struct Row {
        const char *name;
        In in;
        Out out;
    };
    const Row rows[] = {
        // Reads a terminal: "3 10" is typed ahead.
        {"numbers typed at a terminal", In::terminal, Out::file},
        // Prints a newline, which the terminal shows as "\r\n", or writes
        // something else when its output is a terminal.
        {"stdout a terminal", In::devnull, Out::terminal},
        // Does either when run by hand, at one terminal. The terminal's echo
        // is off, so its reader gets only what modinv wrote.
        {"stdin and stdout one terminal", In::terminal, Out::terminal},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_13({r.out, r.in});
    }
}

TEST(Modinv, ReportsAnUnwritableStdoutAndExitsOne) {
    struct Row {
        const char *name;
        Out out;
        const char *reason;
    };
    const Row rows[] = {
        // Takes a stream open the wrong way for success.
        {"stdout read-only", Out::readonly, "Bad file descriptor"},
        // Does not report EPIPE.
        {"reader gone, SIGPIPE ignored", Out::gone_reader_sigpipe_ignored, "Broken pipe"},
        // Retries, or drops output silently.
        {"full non-blocking pipe", Out::full_pipe, "Resource temporarily unavailable"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_write_error({r.out}, r.reason);
    }
}

TEST(Modinv, ReportsAFullDeviceAndExitsOne) {
    if (!given(no_full_device()))
        return;
    // Does not check the flush.
    SCOPED_TRACE("stdout on /dev/full");
    expect_write_error({Out::devfull}, "No space left on device");
}

TEST(Modinv, ReportsAClosedStdoutAndExitsOne) {
    if (!given(stdout_taken_at_start()))
        return;
    // Takes a closed stream for success.
    SCOPED_TRACE("stdout closed");
    expect_write_error({Out::closed}, "Bad file descriptor");
}

// Errors that only some file systems give, and none on demand.
TEST(Modinv, ReportsWriteAndCloseErrorsInjectedBySeccompAndExitsOne) {
    if (!given(no_seccomp()))
        return;
    struct Row {
        const char *name;
        Fault fault;
        const char *reason;
        const char *written;  // what reaches the file
    };
    const Row rows[] = {
        // Prints a fixed reason rather than the error's.
        {"write gives EIO", {SYS_write, EIO}, "Input/output error", ""},
        {"write gives EDQUOT", {SYS_write, EDQUOT}, "Disk quota exceeded", ""},
        // Does not close standard output, or ignores what the close returns:
        // the digits are written, and only closing fails.
        {"close gives EIO", {SYS_close, EIO}, "Input/output error", "13"},
        {"close gives EDQUOT", {SYS_close, EDQUOT}, "Disk quota exceeded", "13"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Invocation how;
        how.fault = r.fault;
        EXPECT_EQ(expect_write_error(how, r.reason), r.written);
    }
}

// As at the head of a shell pipeline whose reader has quit. Catches a program
// that ignores SIGPIPE, or that exits with status 141.
TEST(Modinv, DiesOfSigpipeSilentlyWhenTheReaderIsGone) {
    const Outcome o = run({Out::gone_reader});
    EXPECT_EQ(o.killed_by, SIGPIPE);
    EXPECT_EQ(o.exit_status, -1);
    EXPECT_EQ(o.err, "");
}

}  // namespace
