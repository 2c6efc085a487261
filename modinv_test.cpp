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

struct Invocation {
    const char *name;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;  // none: the test's, from inherited()
    In in;
    Out out;
    std::optional<Fault> fault = std::nullopt;
    bool probe = false;  // runs the stdout probe below instead of modinv
};

struct Outcome {
    std::string out, err;
    int exit_status = -1;     // as passed to exit; -1 if the program did not exit
    int killed_by = 0;        // the signal that ended the program; 0 if none did
    std::string unavailable;  // why the row cannot run here; nothing ran
};

// A descriptor of the test's own, closed when it goes.
struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;
    Descriptor(Descriptor &&) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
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
// allow lets everything through: if the kernel takes it but not code, the
// fault's filter is at fault, not the machine.
struct Filter {
    std::array<sock_filter, 8> code;
    sock_fprog prog;
    std::array<sock_filter, 1> allow;
    sock_fprog allow_prog;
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
    flt.allow = {ret(SECCOMP_RET_ALLOW)};
    flt.allow_prog = {static_cast<unsigned short>(flt.allow.size()), flt.allow.data()};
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

    // Empty once the terminal is open; otherwise the call that failed, and why.
    std::string open() {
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
        return "";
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

// How far the child got before it failed, and what failed there.
enum class Stage { streams = 1, no_new_privs, seccomp, fault_filter, exec };
const char *const stage_failed[] = {
    nullptr,
    "setting up its standard streams",
    "prctl(PR_SET_NO_NEW_PRIVS)",
    "seccomp(SECCOMP_SET_MODE_FILTER)",
    "seccomp(SECCOMP_SET_MODE_FILTER) of the fault's filter, where one that allows all is taken,",
    "execve",
};

// Reports why the child could not go on, then leaves without running anything
// of the test's.
[[noreturn]] void child_fails(int report, Stage stage) {
    const int why[2] = {static_cast<int>(stage), errno};
    (void)!write(report, why, sizeof why);
    _exit(127);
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

// Runs the built program with its three standard streams set up as asked.
Outcome run(const Invocation &s) {
    Outcome o;
    if (s.fault && audit_arch == 0) {
        o.unavailable = "no seccomp audit architecture is known for this target";
        return o;
    }
    if (!standard_descriptors_held) {
        ADD_FAILURE() << "cannot open /dev/null on a closed standard descriptor";
        return o;
    }
    const char *const program = s.probe ? test_binary() : MODINV_PATH;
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
    if (s.in == In::terminal || s.out == Out::terminal) {
        if (std::string why = tty.open(); !why.empty()) {
            o.unavailable = "no pseudo-terminal: " + why;
            return o;
        }
    }
    // Opened here rather than in the child, so that a /dev without the device
    // skips the row; and written to, since a fake root's mknod leaves a plain
    // file, which takes the byte.
    Descriptor full;
    if (s.out == Out::devfull) {
        const char byte = 0;
        if ((full.fd = open("/dev/full", O_WRONLY | O_CLOEXEC)) < 0) {
            o.unavailable =
                std::string("no full device: open of /dev/full failed: ") + std::strerror(errno);
            return o;
        }
        const ssize_t n = write(full.fd, &byte, 1);
        if (n >= 0 || errno != ENOSPC) {
            o.unavailable =
                std::string("no full device: a write to /dev/full ") +
                (n >= 0 ? "took the byte" : std::string("failed: ") + std::strerror(errno)) +
                ", where the device fails it with ENOSPC";
            return o;
        }
    }
    if (s.in == In::terminal && !tty.type_ahead(numbers)) {
        ADD_FAILURE() << "cannot type at the terminal: " << std::strerror(errno);
        return o;
    }

    int report[2] = {-1, -1};
    int p[2] = {-1, -1};
    const bool piped = s.out == Out::gone_reader || s.out == Out::gone_reader_sigpipe_ignored ||
                       s.out == Out::full_pipe;
    if (pipe2(report, O_CLOEXEC) != 0 || (piped && pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)) {
        ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
        for (int fd : report)
            if (fd >= 0)
                close(fd);
        return o;
    }
    if (s.out == Out::full_pipe) {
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

    std::vector<std::string> argv_s = {s.probe ? probe_name : MODINV_PATH};
    argv_s.insert(argv_s.end(), s.args.begin(), s.args.end());
    std::vector<std::string> env_s =
        s.env ? *s.env : inherited(s.in == In::closed || s.out == Out::closed);
    if (s.probe)
        env_s.push_back(std::string(probe_variable) + "=1");
    // Null-terminated, as execve takes them.
    std::vector<char *> argv(argv_s.size() + 1), envp(env_s.size() + 1);
    const auto c_str = [](std::string &a) { return a.data(); };
    std::transform(argv_s.begin(), argv_s.end(), argv.begin(), c_str);
    std::transform(env_s.begin(), env_s.end(), envp.begin(), c_str);
    Filter flt{};
    if (s.fault)
        make_filter(*s.fault, flt);

    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        bool ok = true;
        switch (s.in) {
        case In::devnull: ok = reopen(0, "/dev/null", O_RDONLY); break;
        case In::closed: close(0); break;
        case In::numbers: ok = dup2(in_fd, 0) == 0; break;
        case In::terminal: ok = dup2(tty.slave, 0) == 0; break;
        }
        switch (s.out) {
        case Out::file: ok = ok && dup2(out_fd, 1) == 1; break;
        case Out::devfull: ok = ok && dup2(full.fd, 1) == 1; break;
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
            child_fails(report[1], Stage::streams);
        if (s.fault && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            child_fails(report[1], Stage::no_new_privs);
        if (s.fault && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &flt.prog) != 0) {
            const int why = errno;
            const bool allowed =
                syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &flt.allow_prog) == 0;
            errno = why;
            child_fails(report[1], allowed ? Stage::fault_filter : Stage::seccomp);
        }
        execve(program, argv.data(), envp.data());
        child_fails(report[1], Stage::exec);
    }
    close(report[1]);
    if (p[1] >= 0)
        close(p[1]);

    if (pid < 0) {
        ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
    } else {
        // Closed by exec, or written first if the child cannot get that far.
        int why[2] = {0, 0};
        pollfd started = {report[0], POLLIN, 0};
        ssize_t n =
            poll(&started, 1, ms_left(deadline)) == 1 ? read(report[0], why, sizeof why) : -1;
        reap(program, pid, deadline, o);
        const bool known = n == sizeof why && why[0] >= static_cast<int>(Stage::streams) &&
                           why[0] <= static_cast<int>(Stage::exec);
        const std::string failed =
            known ? std::string(stage_failed[why[0]]) + " failed: " + std::strerror(why[1]) : "";
        if (known && (why[0] == static_cast<int>(Stage::no_new_privs) ||
                      why[0] == static_cast<int>(Stage::seccomp)))
            o.unavailable = "seccomp filter not installed: " + failed;
        else if (known)
            ADD_FAILURE() << "cannot start " << program << ": " << failed;
        else if (n != 0)
            ADD_FAILURE() << "cannot tell whether " << program << " started";
        if (s.out == Out::terminal)
            o.out = tty.output(deadline);
    }
    close(report[0]);
    // A full pipe's reader stays until the program has ended.
    if (p[0] >= 0)
        close(p[0]);
    if (s.out != Out::terminal)
        o.out = slurp(out.get());
    o.err = slurp(err.get());
    return o;
}

// Under MODINV_STRICT_TESTS=1, as .ci/run sets it, a row that cannot run here
// fails its test; otherwise it skips it, with the reason.
void cannot_run(const std::string &why) {
    const char *strict = std::getenv("MODINV_STRICT_TESTS");
    if (strict != nullptr && std::strcmp(strict, "1") == 0)
        ADD_FAILURE() << why << " (a failure, not a skip, under MODINV_STRICT_TESTS=1)";
    else
        GTEST_SKIP() << why;
}

// Every row of one table needs the same of the machine as the first, so the
// first that cannot run ends the table.
void expect_13(const std::vector<Invocation> &rows) {
    for (const Invocation &s : rows) {
        SCOPED_TRACE(s.name);
        Outcome o = run(s);
        if (!o.unavailable.empty())
            return cannot_run(o.unavailable);
        EXPECT_EQ(o.out, "13");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.exit_status, 0);
        EXPECT_EQ(o.killed_by, 0);
    }
}

TEST(Modinv, PrintsExactly13AndExitsZeroWhateverItIsGiven) {
    const std::vector<std::string> locale = {"LC_ALL=de_DE.UTF-8", "LANG=ar_EG.UTF-8"};
    // Arguments and input hold 3 and 10, whose inverse is 7: a program that
    // read either would print something else.
    expect_13({
        {"plain run", {}, std::nullopt, In::devnull, Out::file},
        {"arguments", {"3", "10", "--help", "-", "", "a b"}, std::nullopt, In::devnull, Out::file},
        {"--help alone", {"--help"}, std::nullopt, In::devnull, Out::file},
        {"stdin closed", {}, std::nullopt, In::closed, Out::file},
        {"numbers on stdin", {}, std::nullopt, In::numbers, Out::file},
        {"empty environment", {}, std::vector<std::string>{}, In::devnull, Out::file},
        {"foreign locale", {}, locale, In::devnull, Out::file},
    });
}

TEST(Modinv, PrintsExactly13AndExitsZeroAtATerminal) {
    expect_13({
        {"numbers typed at a terminal", {}, std::nullopt, In::terminal, Out::file},
        // The terminal turns a newline into "\r\n"; either would show.
        {"stdout a terminal", {}, std::nullopt, In::devnull, Out::terminal},
        // As run by hand: numbers typed at the terminal it writes to.
        {"stdin and stdout one terminal", {}, std::nullopt, In::terminal, Out::terminal},
    });
}

struct WriteFailure {
    const char *name;
    Out out;
    std::optional<Fault> fault;
    const char *reason;
    const char *written;  // what reached the file, where stdout is one
};

void expect_write_error(const std::vector<WriteFailure> &rows) {
    for (const WriteFailure &c : rows) {
        SCOPED_TRACE(c.name);
        Outcome o = run({c.name, {}, std::nullopt, In::devnull, c.out, c.fault});
        if (!o.unavailable.empty())
            return cannot_run(o.unavailable);
        EXPECT_EQ(o.err, std::string("modinv: write error: ") + c.reason + "\n");
        EXPECT_EQ(o.exit_status, 1);
        EXPECT_EQ(o.killed_by, 0);
        if (c.written) {
            EXPECT_EQ(o.out, c.written);
        }
    }
}

TEST(Modinv, ReportsAnUnwritableStdoutAndExitsOne) {
    expect_write_error({
        {"stdout read-only", Out::readonly, std::nullopt, "Bad file descriptor", nullptr},
        {"reader gone, SIGPIPE ignored", Out::gone_reader_sigpipe_ignored, std::nullopt,
         "Broken pipe", nullptr},
        {"full non-blocking pipe", Out::full_pipe, std::nullopt, "Resource temporarily unavailable",
         nullptr},
    });
}

TEST(Modinv, ReportsAFullDeviceAndExitsOne) {
    expect_write_error(
        {{"stdout on /dev/full", Out::devfull, std::nullopt, "No space left on device", nullptr}});
}

// Why a dynamic modinv would find descriptor 1 open, though the row closes it
// before exec; empty if it would not. The environment is cleaned of the
// loader's variables, but a library listed in /etc/ld.so.preload is loaded
// into every dynamic program all the same, and a file it opens takes the
// descriptor. Tried with the probe, run as the row runs modinv.
std::string stdout_taken_at_start() {
    const std::optional<bool> dynamic = has_interpreter(MODINV_PATH);
    if (!dynamic) {
        ADD_FAILURE() << "cannot read the ELF program headers of " MODINV_PATH;
        return "";
    }
    if (!*dynamic)  // no loader, so nothing is preloaded
        return "";
    const Outcome o =
        run({"probe", {}, std::nullopt, In::devnull, Out::closed, std::nullopt, true});
    if (o.exit_status == 0 && o.err.empty())
        return "";
    if (o.exit_status == probe_taken)
        return "stdout closed before exec is open" + (o.err.empty() ? "" : " on " + o.err) +
               " when a dynamic program starts: a library that the dynamic loader preloads "
               "into every program, such as one listed in /etc/ld.so.preload, takes it";
    ADD_FAILURE() << "the stdout probe " << test_binary() << " gave status " << o.exit_status
                  << ", signal " << o.killed_by << " and \"" << o.err << "\" on stderr";
    return "";
}

TEST(Modinv, ReportsAClosedStdoutAndExitsOne) {
    const std::string taken = stdout_taken_at_start();
    if (HasFailure())
        return;
    if (!taken.empty())
        return cannot_run(taken);
    expect_write_error(
        {{"stdout closed", Out::closed, std::nullopt, "Bad file descriptor", nullptr}});
}

// Errors that only some file systems give, and none on demand.
TEST(Modinv, ReportsWriteAndCloseErrorsInjectedBySeccompAndExitsOne) {
    expect_write_error({
        {"write gives EIO", Out::file, Fault{SYS_write, EIO}, "Input/output error", ""},
        {"write gives EDQUOT", Out::file, Fault{SYS_write, EDQUOT}, "Disk quota exceeded", ""},
        // The digits are written; only closing fails.
        {"close gives EIO", Out::file, Fault{SYS_close, EIO}, "Input/output error", "13"},
        {"close gives EDQUOT", Out::file, Fault{SYS_close, EDQUOT}, "Disk quota exceeded", "13"},
    });
}

// As at the head of a shell pipeline whose reader has quit.
TEST(Modinv, DiesOfSigpipeSilentlyWhenTheReaderIsGone) {
    Outcome o = run({"reader gone", {}, std::nullopt, In::devnull, Out::gone_reader});
    EXPECT_EQ(o.killed_by, SIGPIPE);
    EXPECT_EQ(o.exit_status, -1);
    EXPECT_EQ(o.err, "");
}

}  // namespace
