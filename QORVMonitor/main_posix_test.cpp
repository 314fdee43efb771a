// The built Linux QORVMonitor run as a process: plainly, as a Windows program
// started from a console would be, and under scenarios given in its
// environment. Checks its standard output, its log file and its exit status.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // exit status, or -1 when not exited normally
  std::string out;
};

// Runs the program with exactly `env` as its environment.
Result RunProgram(const std::vector<std::string>& env) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QORVMONITOR_BINARY), nullptr};
    execve(QORVMONITOR_BINARY, argv, envp.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  Result r;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class DriveC {
 public:
  DriveC() {
    std::string pattern = (fs::temp_directory_path() / "qorvmonitor-drive-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directories(logs());
  }
  ~DriveC() { fs::remove_all(root_); }
  std::string env() const { return "ZARVO_DRIVE_C=" + root_.string(); }
  fs::path logs() const { return root_ / "ProgramData/VESK/logs"; }
  // The bytes of every log file, by name.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(logs())) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      files[entry.path().filename().string()] = s.str();
    }
    return files;
  }

 private:
  fs::path root_;
};

// Started from a console there is no service control manager to connect to:
// the start line, the dispatcher's error 1063, and that error as the exit
// status (of which a POSIX parent sees the low byte).
TEST(MonitorProcess, RunPlainlyLogsTheDispatcherErrorAndEndsWithIt) {
  DriveC drive;
  Result r = RunProgram({"TZ=UTC", drive.env()});
  EXPECT_EQ(r.status, 1063 & 0xFF);
  std::smatch m;
  const std::regex expected(
      "2-(\\d{4}-\\d\\d-\\d\\d) \\d\\d:\\d\\d:\\d\\d\tQORVMonitor inicializado\n"
      "5-\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\tQORVMonitor: Main: StartServiceCtrlDispatcher returned error\\. "
      "1063\n");
  ASSERT_TRUE(std::regex_match(r.out, m, expected)) << r.out;
  auto files = drive.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "QORVMonitor" + m[1].str() + ".log");
  EXPECT_EQ(files.begin()->second, r.out);
}

TEST(MonitorProcess, RunPlainlyWithoutLogFolderWritesStandardOutputOnly) {
  Result r = RunProgram({"TZ=UTC"});
  EXPECT_EQ(r.status, 1063 & 0xFF);
  EXPECT_NE(r.out.find("\tQORVMonitor: Main: StartServiceCtrlDispatcher returned error. 1063\n"), std::string::npos)
      << r.out;
}

const std::string kStartLines =
    "2-2020-11-12 09:05:03\tQORVMonitor inicializado\n"
    "0-2020-11-12 09:05:03\tQORVMonitor: ServiceMain: Entry\n"
    "0-2020-11-12 09:05:03\tQORVMonitor: ServiceMain: Inicializando o Service\n"
    "2-2020-11-12 09:05:03\tQORVMonitor: ServiceWorkerThread: Inicio da thread\n"
    "0-2020-11-12 09:05:03\tQORVMonitor: ServiceMain: Aguardando a thread ser completada\n";

// Under a service control manager (the stand-in, scenario from the environment).
TEST(MonitorProcess, UnderAServiceControlManager) {
  struct Case {
    std::string scenario;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The watched service missing ends the process at the first check, with
      // status 1 and no stopped report.
      {"watched=missing epoch=1605171903", 1,
       kStartLines + "5-2020-11-12 09:07:04\tOpenService failed\n\n"
                     "5-2020-11-12 09:07:04\tServi\xE7o n\xE3o encontrado QORVVESKService\n"},
      // A stopped service is started at the first check; a stop ends the run with 0.
      {"watched=stopped epoch=1605171903 stop_at_ms=200000", 0,
       kStartLines + "4-2020-11-12 09:07:04\tQORVService n\xE3o iniciou, vamos tentar inici\xE1-lo\n"
                     "2-2020-11-12 09:08:23\tOcorreu Evento => \n"
                     "0-2020-11-12 09:08:23\tSERVICE_CONTROL_STOP\n"
                     "0-2020-11-12 09:08:23\tQORVMonitor: ServiceCtrlHandler: Saiu\n"
                     "0-2020-11-12 09:08:23\tQORVMonitor: ServiceWorkerThread: Fim da Thread\n"
                     "2-2020-11-12 09:08:23\tQORVMonitor: ServiceMain: Fim da Thread \n"
                     "2-2020-11-12 09:08:23\tQORVMonitor: ServiceMain: Saiu\n"
                     "2-2020-11-12 09:08:23\tQORVMonitor: Main: Exit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    DriveC drive;
    Result r = RunProgram({"TZ=UTC", drive.env(), "ZARVO_SCM_SCENARIO=" + c.scenario});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::map<std::string, std::string> expected{{"QORVMonitor2020-11-12.log", c.out}};
    EXPECT_EQ(drive.Files(), expected);
  }
}

}  // namespace
