// How many processors the program sizes its loops by: the affinity it is given and its control
// group's CPU quota, each set for real here (a thread's affinity; a control group of the test's
// own, where this system lets the test make one).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "plataforma/sistema.hpp"

namespace fs = std::filesystem;

TEST(Procesadores, LosQueDejaLaAfinidad) {
  cpu_set_t antes;
  ASSERT_EQ(::sched_getaffinity(0, sizeof antes, &antes), 0);
  EXPECT_EQ(plataforma::procesadoresUsables(), static_cast<unsigned>(CPU_COUNT(&antes)));
  // The first two allowed (or the one), as taskset -c would leave them.
  cpu_set_t pocos;
  CPU_ZERO(&pocos);
  unsigned dados = 0;
  for (int c = 0; c < CPU_SETSIZE && dados < 2; ++c)
    if (CPU_ISSET(c, &antes)) {
      CPU_SET(c, &pocos);
      ++dados;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof pocos, &pocos), 0);
  EXPECT_EQ(plataforma::procesadoresUsables(), dados);
  ASSERT_EQ(::sched_setaffinity(0, sizeof antes, &antes), 0);
}

namespace {

// A control group of the test's own with a CPU quota of 1.5 processors: cgroup v1's cpu
// hierarchy or v2's, wherever this system mounts one that the test may write; empty when none.
struct GrupoConCuota {
  fs::path carpeta, procesos;
  GrupoConCuota() {
    const std::string nombre = "moskela-prueba-" + std::to_string(::getpid());
    for (const char* v1 : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      std::error_code ec;
      fs::path c = fs::path(v1) / nombre;
      if (!fs::exists(fs::path(v1) / "cpu.cfs_quota_us") || !fs::create_directory(c, ec)) continue;
      if (std::ofstream(c / "cpu.cfs_quota_us") << "150000" << std::flush) {
        carpeta = c;
        procesos = c / "cgroup.procs";
        return;
      }
      fs::remove(c, ec);
    }
    for (const char* v2 : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      std::error_code ec;
      std::ifstream controladores(fs::path(v2) / "cgroup.controllers");
      std::string todos;
      std::getline(controladores, todos);
      if ((" " + todos + " ").find(" cpu ") == std::string::npos) continue;
      (void)(std::ofstream(fs::path(v2) / "cgroup.subtree_control") << "+cpu" << std::flush);
      fs::path c = fs::path(v2) / nombre;
      if (!fs::create_directory(c, ec)) continue;
      if (std::ofstream(c / "cpu.max") << "150000 100000" << std::flush) {
        carpeta = c;
        procesos = c / "cgroup.procs";
        return;
      }
      fs::remove(c, ec);
    }
  }
  ~GrupoConCuota() {
    std::error_code ec;
    if (!carpeta.empty()) fs::remove(carpeta, ec);
  }
};

}  // namespace

TEST(Procesadores, NoMasQueLaCuotaDeSuGrupo) {
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs three processors to tell a quota of 1.5 from them";
  GrupoConCuota g;
  if (g.carpeta.empty()) GTEST_SKIP() << "this system lets the test make no control group with a CPU quota";
  // A child joins the group and says what it sees: the quota, rounded up.
  pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    std::ofstream(g.procesos) << ::getpid() << std::flush;
    ::_exit(static_cast<int>(plataforma::procesadoresUsables()));
  }
  int estado = 0;
  ASSERT_EQ(::waitpid(hijo, &estado, 0), hijo);
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 2);
}
