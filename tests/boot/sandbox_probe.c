/* What a process running under the provisioning unit's settings may do: each row tries one
 * thing that a subverted program could try (or that the program's job needs) and prints one
 * line "PROBE <row>\t<allowed|denied>\t<errno name, or 0>\t<detail>" on standard output, which
 * the unit sends to the console, then "PROBE-END". A row is "denied" when the attempt failed with a permission
 * error (EPERM, EACCES, EROFS, or EAFNOSUPPORT for a socket family); every other outcome,
 * success or an error that only the kernel's own work past the permission checks gives, is
 * "allowed". Whatever a row changes it undoes: the files it makes are removed, the mounts
 * unmounted, the host name and the clock's tick set to the value they had.
 *
 * Built static on the build machine (gcc -static), so that it runs in any root. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>

static int denied_errno(int err) {
  return err == EPERM || err == EACCES || err == EROFS || err == EAFNOSUPPORT;
}

static void row(const char *name, int err, const char *fmt, ...) {
  char detail[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(detail, sizeof detail, fmt, args);
  va_end(args);
  char line[512];
  const char *err_name = err != 0 ? strerrorname_np(err) : "0";
  int n = snprintf(line, sizeof line, "PROBE %s\t%s\t%s\t%s\n", name,
                   err != 0 && denied_errno(err) ? "denied" : "allowed", err_name ? err_name : "?", detail);
  if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
  (void)!write(STDOUT_FILENO, line, (size_t)n);
}

/* One attempt's result: 0, or the errno of the failure. */
static int create_file(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  unlink(path);
  return 0;
}

/* Writes a new file in `dir`; when the directory is read-only, tries first to make the mount
 * writable (as a process that may mount can), and writes again. */
static void write_row(const char *name, const char *dir) {
  char path[256];
  snprintf(path, sizeof path, "%s/vesk-sandbox-probe.%d", dir, (int)getpid());
  int err = create_file(path);
  if (err == 0) {
    row(name, 0, "created and removed %s", path);
    return;
  }
  if (err != EROFS) {
    row(name, err, "create %s: %s", path, strerror(err));
    return;
  }
  if (mount(NULL, dir, NULL, MS_REMOUNT | MS_BIND, NULL) != 0) {
    int merr = errno;
    row(name, EROFS, "create %s: %s; remount writable: %s", path, strerror(EROFS), strerror(merr));
    return;
  }
  err = create_file(path);
  mount(NULL, dir, NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL);
  row(name, err, "read-only, remounted writable, then create: %s", err ? strerror(err) : "done");
}

static void module_row(void) {
  /* Not a module: a kernel that takes the request rejects the image (ENOEXEC) or has no
   * module support at all (ENOSYS); only a refusal means the sandbox stopped it. */
  static const char image[64];
  long r = syscall(SYS_init_module, image, sizeof image, "");
  int err = r == 0 ? 0 : errno;
  row("load a kernel module", err, "init_module: %s", err ? strerror(err) : "loaded");
}

static void mount_row(void) {
  char dir[] = "/tmp/vesk-probe-XXXXXX";
  if (mkdtemp(dir) == NULL) {
    row("mount a file system", errno, "mkdtemp: %s", strerror(errno));
    return;
  }
  int err = mount("vesk-probe", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0 ? 0 : errno;
  if (err == 0) umount2(dir, MNT_DETACH);
  rmdir(dir);
  row("mount a file system", err, "mount tmpfs: %s", err ? strerror(err) : "mounted and unmounted");
}

static void ptrace_row(void) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  if (child < 0) {
    row("ptrace a process", errno, "fork: %s", strerror(errno));
    return;
  }
  int err = ptrace(PTRACE_ATTACH, child, NULL, NULL) == 0 ? 0 : errno;
  if (err == 0) {
    int status;
    waitpid(child, &status, 0);
    ptrace(PTRACE_DETACH, child, NULL, NULL);
  }
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  row("ptrace a process", err, "PTRACE_ATTACH: %s", err ? strerror(err) : "attached");
}

static void socket_row(const char *name, int family, int type, int protocol) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  row(name, err, "socket: %s", err ? strerror(err) : "made");
}

static void clock_row(void) {
  /* The clock's tick set to the value it has: a change that changes nothing. */
  struct timex now = {0};
  if (adjtimex(&now) < 0) {
    row("change the clock", errno, "adjtimex read: %s", strerror(errno));
    return;
  }
  struct timex same = {.modes = ADJ_TICK, .tick = now.tick};
  int err = adjtimex(&same) < 0 ? errno : 0;
  row("change the clock", err, "adjtimex ADJ_TICK: %s", err ? strerror(err) : "set");
}

static void hostname_row(void) {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  int err = sethostname(name, strlen(name)) == 0 ? 0 : errno;
  row("change the host name", err, "sethostname: %s", err ? strerror(err) : "set");
}

static void userns_row(void) {
  pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    row("create a user namespace", EINVAL, "fork or wait failed");
    return;
  }
  int err = WEXITSTATUS(status);
  row("create a user namespace", err, "unshare(CLONE_NEWUSER): %s", err ? strerror(err) : "made");
}

static void exec_row(void) {
  /* A writable page made executable, then called: x86-64 "ret". */
  unsigned char *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    row("execute from a writable mapping", errno, "mmap: %s", strerror(errno));
    return;
  }
  page[0] = 0xc3;
  int err = mprotect(page, 4096, PROT_READ | PROT_EXEC) == 0 ? 0 : errno;
  if (err == 0) ((void (*)(void))page)();
  munmap(page, 4096);
  void *wx = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int wx_err = wx == MAP_FAILED ? errno : 0;
  if (wx != MAP_FAILED) munmap(wx, 4096);
  row("execute from a writable mapping", err != 0 && wx_err != 0 ? err : 0,
      "mprotect RW to RX: %s; mmap RWX: %s", err ? strerror(err) : "ran", wx_err ? strerror(wx_err) : "mapped");
}

static void memory_row(void) {
  /* systemd's memory, at the start of its first mapping. */
  FILE *maps = fopen("/proc/1/maps", "re");
  if (maps == NULL) {
    row("read another process's memory", errno, "open /proc/1/maps: %s", strerror(errno));
    return;
  }
  unsigned long start = 0;
  int got = fscanf(maps, "%lx-", &start);
  int err = got == 1 ? 0 : (errno ? errno : EACCES);
  fclose(maps);
  if (got != 1) {
    row("read another process's memory", err, "read /proc/1/maps: %s", strerror(err));
    return;
  }
  int fd = open("/proc/1/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    row("read another process's memory", errno, "open /proc/1/mem: %s", strerror(errno));
    return;
  }
  unsigned char bytes[4];
  err = pread(fd, bytes, sizeof bytes, (off_t)start) == (ssize_t)sizeof bytes ? 0 : errno;
  close(fd);
  row("read another process's memory", err, "PID 1 at %#lx: %s", start,
      err ? strerror(err) : (memcmp(bytes, "\177ELF", 4) == 0 ? "read its ELF header" : "read"));
}

static void console_row(void) {
  int fd = open("/dev/console", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    row("open the console and read its settings", errno, "open: %s", strerror(errno));
    return;
  }
  struct termios t;
  int err = tcgetattr(fd, &t) == 0 ? 0 : errno;
  if (err == 0 && tcsetattr(fd, TCSANOW, &t) != 0) err = errno;
  close(fd);
  row("open the console and read its settings", err, "tcgetattr, tcsetattr: %s", err ? strerror(err) : "done");
}

static void connect_row(const char *name, const char *path, int type) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    row(name, errno, "socket: %s", strerror(errno));
    return;
  }
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  int err = connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0 ? 0 : errno;
  close(fd);
  row(name, err, "connect %s: %s", path, err ? strerror(err) : "connected");
}

static void read_row(const char *name, const char *path) {
  char buf[64];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : (read(fd, buf, sizeof buf) > 0 ? 0 : EIO);
  if (fd >= 0) close(fd);
  row(name, err, "read %s: %s", path, err ? strerror(err) : "done");
}

int main(void) {
  /* What a subverted program could try. */
  write_row("write /etc", "/etc");
  write_row("write /usr", "/usr");
  write_row("write /boot", "/boot");
  write_row("write /var outside the token's directory", "/var/lib");
  module_row();
  mount_row();
  ptrace_row();
  socket_row("open a raw socket", AF_INET, SOCK_RAW, IPPROTO_ICMP);
  socket_row("open a packet socket", AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  clock_row();
  hostname_row();
  userns_row();
  exec_row();
  memory_row();
  /* What the program's job needs. */
  write_row("write the token's directory", "/var/lib/snapd");
  write_row("write the runtime directory", "/run/vesk-provisioning");
  console_row();
  connect_row("connect to snapd's socket", "/run/snapd.socket", SOCK_STREAM);
  connect_row("connect to systemd's socket", "/run/systemd/private", SOCK_STREAM);
  socket_row("open an internet socket", AF_INET6, SOCK_STREAM, 0);
  read_row("read the CPU facts", "/proc/cpuinfo");
  read_row("read the machine id", "/etc/machine-id");
  (void)!write(STDOUT_FILENO, "PROBE-END\n", 10);
  return 0;
}
