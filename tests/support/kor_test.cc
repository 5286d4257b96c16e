/*
 * Runs child processes, network namespaces, temporary files and log capture for the tests. spawn()
 * returns a child object that owns its process and stops it when destroyed, while run() feeds a
 * command its input, collects both output streams and enforces a time limit. Namespaces are driven
 * through shell commands, or by wrapping an argument list for spawn(). Log capture shares one
 * handle and one text across the whole process.
 */
#include "kor_test.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vtc_log.h"

extern char **environ;

namespace kor_test {

namespace {

// Appends one message to the captured text, cut at 1023 bytes, and adds a line feed if the text
// does not end in one.
int captured_log_hook(int, double, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string &text = captured_log();
  text += buf;
  if (text.empty() || text.back() != '\n') text += '\n';
  return 1;
}

// The pointers lead into the strings of `v`, which must outlive them unchanged; the closing null
// is what execvpe() needs to find the end.
std::vector<char *> cstrs(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (auto &s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The environment of a child: ours plus `extra`, where `extra` wins.
std::vector<std::string> child_env(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (auto &x : extra)
      if (x.substr(0, x.find('=')) == key) overridden = true;
    if (!overridden) env.push_back(kv);
  }
  for (auto &x : extra) env.push_back(x);
  return env;
}

// Port 0 makes the kernel choose. The socket is closed again before returning, so the port is not
// reserved and a caller's bind can still fail.
uint16_t free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &l);
  close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace

std::string korvane_path() { return binary_dir() + "/bin/korvane/korvane"; }

// The source gives up its pid, so its destructor does not stop the process that has moved.
child::child(child &&o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
child &child::operator=(child &&o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}
child::~child() { stop(); }

// Also reaps: the first call after the exit stores the status, -1 for death by a signal, and
// clears the pid so that a number the kernel may reuse is not signalled later.
bool child::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

int child::wait(std::chrono::milliseconds limit) {
  if (wait_until(limit, [&] { return !running(); })) return status_;
  stop();
  return -2;
}

// Gives the process 5 seconds to end on SIGTERM before SIGKILL. Once it has been reaped, further
// calls just return the stored status.
int child::stop() {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  if (!wait_until(5s, [&] { return !running(); })) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = -1;
  }
  return status_;
}

child spawn(const std::vector<std::string> &argv, const std::string &out_file,
            const std::string &err_file, const std::vector<std::string> &env) {
  // Strings and pointer arrays are built before fork(), because in the child another thread's
  // allocator lock could stay held for good.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_env(env);
  auto av = cstrs(args);
  auto ev = cstrs(envs);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    int out = open(out_file.empty() ? "/dev/null" : out_file.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.empty() ? "/dev/null" : err_file.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execvpe(av[0], av.data(), ev.data());
    // Reached only if the exec failed; the caller sees status 127, as from a shell. _exit() leaves
    // the stdio buffers copied from the parent unflushed.
    _exit(127);
  }
  child c;
  c.pid_ = pid;
  return c;
}

run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               std::chrono::milliseconds limit, const std::string &stdin_text) {
  int po[2], pe[2], pi[2];
  if (pipe(po) || pipe(pe) || pipe(pi)) throw std::runtime_error("pipe");
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_env(env);
  auto av = cstrs(args);
  auto ev = cstrs(envs);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(pi[0], 0);
    dup2(po[1], 1);
    dup2(pe[1], 2);
    close(po[0]);
    close(pe[0]);
    close(pi[1]);
    execvpe(av[0], av.data(), ev.data());
    _exit(127);
  }
  // While the parent holds these write ends, its reads would not see end of file and the loop
  // below would run into the limit.
  close(po[1]);
  close(pe[1]);
  close(pi[0]);
  // A child that exits without reading its input would otherwise end the test process at the
  // write. The setting stays in force after run() returns.
  signal(SIGPIPE, SIG_IGN);
  if (!stdin_text.empty()) {
    ssize_t w = write(pi[1], stdin_text.data(), stdin_text.size());
    (void)w;
  }
  close(pi[1]);
  run_result r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 200)));
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // A hangup can come with output still in the pipe, so only a read that returns nothing
      // closes the stream. poll() skips the negative descriptor afterwards.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  // -2 means the limit was hit; death by another signal gives 128 plus its number, so SIGSEGV (11)
  // gives 139.
  if (killed)
    r.status = -2;
  else if (WIFEXITED(st))
    r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    r.status = 128 + WTERMSIG(st);
  return r;
}

int sh(const std::string &cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

bool can_connect(const std::string &ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/kortest.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}
temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The inner scope closes the stream, so the content is written out before the mode is set. chmod()
// applies the mode regardless of the umask.
void write_file(const std::string &path, const std::string &content, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

bool is_root() { return geteuid() == 0; }

std::string python3() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

bool have_program(const std::string &name) {
  return sh("command -v '" + name + "' >/dev/null 2>&1") == 0;
}

// The pid keeps test processes apart and the counter the namespaces within one: tag "ss" in
// process 123456 gives "ktss23456x0" first.
netns::netns(const std::string &tag) {
  static std::atomic<int> seq{0};
  name_ = "kt" + tag + std::to_string(getpid() % 100000) + "x" + std::to_string(seq++);
  if (sh("ip netns add " + name_) != 0) throw std::runtime_error("ip netns add " + name_);
  exec("ip link set lo up");
}
netns::~netns() { sh("ip netns del " + name_ + " 2>/dev/null"); }
// `cmd` sits in single quotes, so it must not contain one itself; its pipes and redirections are
// then handled by the shell inside the namespace.
int netns::exec(const std::string &cmd) const {
  return sh("ip netns exec " + name_ + " sh -c '" + cmd + "'");
}
std::vector<std::string> netns::wrap(const std::vector<std::string> &argv) const {
  std::vector<std::string> v = {"ip", "netns", "exec", name_};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}
// Moves only the calling thread; sockets it opened earlier stay in their old namespace.
bool netns::enter() const {
  const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const int r = setns(fd, CLONE_NEWNET);
  close(fd);
  return r == 0;
}

std::string &captured_log() {
  static std::string text;
  return text;
}

// The handle is opened once, under the first caller's `id`. Later calls ignore theirs, get the
// same handle and start with an empty text.
void capture_log(struct vtc_handle **vl, const char *id) {
  static struct vtc_handle *open = nullptr;
  if (open == nullptr) {
    vtc_loginit();
    open = vtc_logopen(id, captured_log_hook);
  }
  *vl = open;
  captured_log().clear();
}

bool can_make_tun() {
  return is_root() && have_program("ip") && file_exists("/dev/net/tun");
}

struct sockaddr_in sin_of(const char *ip, uint16_t port) {
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace kor_test
