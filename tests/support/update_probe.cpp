// Stands in for a relaunched program: records what it was started with into
// "{its executable}.record" and ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// The report is gathered in memory first and written in one go at the end, after the process state
// has been read.
int main(int argc, char** argv) {
  char exe[4096];
  // readlink adds no terminator, so one byte of the buffer is kept back for the zero set below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 2;
  exe[n] = '\0';
  std::ostringstream out;
  out << "exe=" << exe << "\n";
  {
    // The enclosing block closes this stream before the descriptors are listed, so it does not
    // turn up under "fds=".
    std::ifstream self(exe, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    // The tag is the last eight bytes of the executable: a 100-byte file is cut at offset 92, and
    // one shorter than eight bytes is taken whole.
    out << "tag=" << bytes.substr(bytes.size() >= 8 ? bytes.size() - 8 : 0) << "\n";
  }
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  for (const char* name : {"CORV_HOME", "CORV_RECOVERY_INSTALL"}) {
    const char* v = getenv(name);
    out << name << "=" << (v ? v : "(unset)") << "\n";
  }
  out << "fds=";
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    std::string list;
    while (dirent* e = readdir(d)) {
      // Skips "." and ".." as well as the descriptor opendir itself holds.
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      list += std::string(list.empty() ? "" : ",") + e->d_name;
    }
    closedir(d);
    out << list;
  }
  out << "\n";
  char in[256] = {};
  ssize_t m = readlink("/proc/self/fd/0", in, sizeof in - 1);
  out << "stdin=" << (m > 0 ? std::string(in, static_cast<size_t>(m)) : std::string("?")) << "\n";
  int pdeath = -1;
  prctl(PR_GET_PDEATHSIG, &pdeath);
  out << "pdeathsig=" << pdeath << "\n";
  sigset_t mask;
  // With a null new set the call changes nothing and just reports the current mask.
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  out << "blocked=";
  for (int s = 1; s < 32; ++s)
    if (sigismember(&mask, s)) out << s << " ";
  out << "\nignored=";
  for (int s = 1; s < 32; ++s) {
    struct sigaction sa {};
    if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) out << s << " ";
  }
  out << "\n";
  std::string record = std::string(exe) + ".record";
  std::ofstream(record + ".tmp", std::ios::binary) << out.str();
  // The temporary stream above is closed by the end of its statement, so the rename puts a
  // complete record in place at once and a waiting reader never sees half of one.
  rename((record + ".tmp").c_str(), record.c_str());
  return 0;
}
