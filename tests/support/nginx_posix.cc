/*
 * Runs a real nginx for a test and steers it through signals and files. The constructor picks a
 * port, writes a configuration into the temporary prefix, spawns the master and polls until that
 * very process is serving. The port and the master's pid it leaves behind are what the other
 * methods work from: URLs use the port, cutting connections looks up the master's children, and
 * the destructor stops the master. Byte counts come from the access log, whose two-column format
 * is set in the configuration written here.
 */
#include "support/nginx_posix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace bm::test {

namespace {

// Binds to port 0, so the kernel picks an unused port, and reads the choice back with getsockname.
// Closing the socket gives the port up again, so the result is a candidate and not a reservation.
// Returns 0 when either call fails.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The worker processes: the master's children.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    // Names that are not numbers, such as "self", become 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last ")". For "12 (a) b) S 7" the rest is "S 7": state S, parent 7.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

}  // namespace

Nginx::Nginx(const Path& root, const std::string& server_extra, const std::string& listen_extra) {
  const std::string prefix = prefix_.path().text();
  // Each attempt takes a new port and rewrites the configuration, as another program may have
  // grabbed the previous one.
  for (int attempt = 0; attempt < 5 && master_ < 0; ++attempt) {
    port_ = free_loopback_port();
    std::ostringstream conf;
    // As root nginx would run its worker as nobody, who cannot read a
    // private temporary folder.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
         << "pid " << prefix << "/nginx.pid;\n"
         << "error_log " << prefix << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  types { application/zip zip; text/plain txt; }\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  log_format bytes '$status $body_bytes_sent';\n"
         << "  access_log " << prefix << "/access.log bytes;\n"
         << "  client_body_temp_path " << prefix << "/body;\n"
         << "  proxy_temp_path " << prefix << "/proxy;\n"
         << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
         << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
         << "  scgi_temp_path " << prefix << "/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " " << listen_extra << ";\n"
         << "    root " << root.text() << ";\n"
         << server_extra << "\n"
         << "  }\n"
         << "}\n";
    write_file(prefix_ / "nginx.conf", conf.str());
    std::vector<std::string> args = {
        BM_NGINX, "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"};
    std::vector<char*> argv;
    // The pointers refer into the strings of `args`, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, BM_NGINX, nullptr, nullptr, argv.data(), environ) != 0) break;
    // nginx writes its pid file only once it holds its port: until then a
    // listener on the port may be another program's, which took the port
    // between the probe above and nginx's own bind. Bounded by nginx's life
    // rather than a time a busy machine may overrun; 60 s only against a hang.
    const Path pid_file = prefix_ / "nginx.pid";
    for (int i = 0; i < 1200; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it gave up (port taken)
      // The prefix is shared by the attempts, so a pid file may be left from an earlier one; only
      // a match with this child's pid counts.
      if (file_exists(pid_file) && std::atoi(read_file(pid_file).c_str()) == pid &&
          accepts(port_)) {
        master_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (master_ < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  EXPECT_GT(master_, 0) << "nginx did not start; its log: " << read_file(prefix_ / "error.log");
}

Nginx::~Nginx() {
  // Without a started master the value is -1, and kill(-1) would signal all processes this user
  // may signal.
  if (master_ <= 0) return;
  ::kill(master_, SIGTERM);
  ::waitpid(master_, nullptr, 0);
}

std::string Nginx::url(const std::string& relative) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + relative;
}

void Nginx::cut_connections() {
  // SIGKILL leaves the worker no chance to finish its responses. With no master running, no
  // process has -1 as its parent, so nothing is killed.
  for (pid_t worker : children_of(master_)) ::kill(worker, SIGKILL);
}

// A client can have its response before nginx logs it, hence the polling, for about 5 s at most;
// after that the sum so far is returned. With `requests` 0 the first pass is enough.
std::uint64_t Nginx::bytes_sent(int requests) const {
  std::uint64_t total = 0;
  for (int wait = 0; wait < 100; ++wait) {
    std::ifstream log((prefix_ / "access.log").text());
    // Each pass reads the log from its start, so the sum starts over too. Lines "200 1000" and
    // "206 24" give 1024.
    total = 0;
    int lines = 0;
    int status = 0;
    std::uint64_t bytes = 0;
    while (log >> status >> bytes) {
      total += bytes;
      ++lines;
    }
    if (lines >= requests) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return total;
}

}  // namespace bm::test
