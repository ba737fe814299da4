#include "sandbox/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/output.h"
#include "sandbox/bootstrap.h"
#include "sandbox/bwrap_command.h"
#include "sandbox/supervisor.h"
#include "sandbox/trusted_bwrap.h"
#include "store/session_context.h"
#include "store/storage_paths.h"

namespace keplux {
namespace {

struct Plan {
  BwrapLayout layout;
  std::optional<std::string> config;
  std::optional<StoreHomes> store;
};

// The folder holding a granted store directory, as the run inside must name it.
Result<std::string> granted_parent(const std::filesystem::path& dir) {
  auto canonical = canonical_path(dir.string());
  if (!canonical) return fail("Couldn't resolve an approved sandbox file/folder");
  return std::filesystem::path(*canonical).parent_path().string();
}

Result<std::string> canonical_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("Set HOME before using the sandbox");
  if (home[0] != '/') return fail("HOME must be absolute");
  auto canonical = canonical_path(home);
  if (!canonical) return fail("Couldn't resolve HOME");
  return *canonical;
}

Result<std::string> current_directory() {
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  auto canonical = cwd ? canonical_path(cwd.get()) : std::nullopt;
  if (!canonical) return fail("Couldn't resolve the current project");
  return *canonical;
}

// The keplux folder in the user's configuration folder, when it exists: exposed read-only.
Result<std::optional<std::string>> config_folder(const char* home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = xdg != nullptr && *xdg != '\0' ? std::string(xdg) : std::string(home) + "/.config";
  if (base.empty() || base[0] != '/') return fail("XDG_CONFIG_HOME must be absolute");
  std::string folder = base + "/keplux";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::optional<std::string>();
  auto canonical = canonical_path(folder);
  if (!canonical) return fail("Couldn't resolve Keplux configuration");
  return std::optional<std::string>(*canonical);
}

// The command's own paths, in the order they are granted: what it reads, the folders of the
// routes it serves, the request body file, then the folder that receives its output.
Result<void> grant_command_paths(const LaunchPlan& plan, GrantList& grants) {
  for (const std::string& path : plan.read_only) {
    if (auto ok = grants.add(path, false); !ok) return ok;
  }
  if (plan.route_folders) {
    auto folders = plan.route_folders();
    if (!folders) return fail(folders.error());
    for (const std::string& folder : *folders) {
      if (auto ok = grants.add(folder, false); !ok) return ok;
    }
  }
  if (plan.body_file) {
    // The body must be the file named: a link could be pointed elsewhere once it is checked.
    struct stat st {};
    if (::lstat(plan.body_file->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail("Request body files cannot be symbolic links");
    }
    if (auto ok = grants.add(*plan.body_file, false); !ok) return ok;
  }
  if (plan.output_folder) return grants.add(*plan.output_folder, true);
  return {};
}

// Works out the host paths the command needs. Every failure ends the command: a run that was
// meant to be isolated never falls back to running without isolation.
Result<Plan> plan_container(const LaunchPlan& launch_plan) {
  Plan plan;
  auto home = canonical_home();
  if (!home) return fail(home.error());
  plan.layout.home = *home;
  GrantList grants(*home);

  // The project the user runs from, read-only; running from HOME or /tmp exposes nothing.
  auto cwd = current_directory();
  if (!cwd) return fail(cwd.error());
  plan.layout.cwd = *cwd;
  if (!is_broad_or_private(*cwd, *home)) {
    if (auto ok = grants.add(*cwd, false); !ok) return fail(ok.error());
  }

  // The private store: the data folder and the state folder that holds the sessions.
  if (launch_plan.uses_store) {
    auto paths = storage_paths();
    if (!paths) return fail(paths.error());
    if (auto ok = grants.add(paths->data_dir.string(), true); !ok) return fail(ok.error());
    if (auto ok = grants.add(paths->sessions_dir.parent_path().string(), true); !ok) {
      return fail(ok.error());
    }
    // Only these canonical folders exist in the container: a store path that went through a
    // link would be created afresh in the container's own memory and be lost with it.
    auto data_home = granted_parent(paths->data_dir);
    if (!data_home) return fail(data_home.error());
    auto state_home = granted_parent(paths->sessions_dir.parent_path());
    if (!state_home) return fail(state_home.error());
    plan.store = StoreHomes{std::move(*data_home), std::move(*state_home)};
  }

  auto config = config_folder(std::getenv("HOME"));
  if (!config) return fail(config.error());
  if (*config) {
    if (auto ok = grants.add(**config, false); !ok) return fail(ok.error());
    plan.config = *config;
  }

  if (auto ok = grant_command_paths(launch_plan, grants); !ok) return fail(ok.error());
  plan.layout.grants = grants.sorted();

  std::array<char, 4096> exe{};
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) {
    return fail("Couldn't locate the CLI executable");
  }
  plan.layout.exe.assign(exe.data(), static_cast<std::size_t>(n));
  return plan;
}

Result<int> run_in_container(const std::string& bwrap, const LaunchPlan& launch_plan,
                             SandboxMode mode, const std::vector<std::string>& rest) {
  auto plan = plan_container(launch_plan);
  if (!plan) return fail(plan.error());

  Bootstrap bootstrap;
  bootstrap.report = Report{mode, true, true, plan->layout.grants, plan->config};
  auto namespaces = namespace_identities();
  if (!namespaces) return fail(namespaces.error());
  bootstrap.namespaces = std::move(*namespaces);
  // A KEPLUX_SESSION that breaks the name rule is passed in as it is and fails inside, exactly
  // where it would fail without the sandbox; commands that don't use sessions still run.
  bootstrap.session = session_context().value_or(std::nullopt);
  auto metadata = bootstrap_json(bootstrap);
  if (!metadata) return fail(metadata.error());

  auto args = bwrap_arguments(plan->layout, rest);
  if (!args) return fail(args.error());
  return launch_and_supervise(Launch{bwrap, std::move(*args),
                                     bwrap_environment(mode, *metadata, plan->store),
                                     launch_plan.full_screen});
}

Result<LaunchOutcome> continue_here(Report report) {
  if (auto ok = record_sandbox_state(std::move(report)); !ok) return fail(ok.error());
  return LaunchOutcome{launch::Continue{}};
}

}  // namespace

Result<LaunchOutcome> prepare_run(const LaunchPlan& plan, SandboxMode mode,
                                  const std::vector<std::string>& rest) {
  // Inside the container: prove it before trusting anything the launcher handed down.
  if (const char* inner = std::getenv("KEPLUX_INTERNAL_SANDBOX")) {
    if (auto ok = enter_sandboxed_run(inner, mode); !ok) return fail(ok.error());
    return LaunchOutcome{launch::Continue{}};
  }

  auto bwrap = find_trusted_bwrap();
  if (!bwrap) {
    if (mode == SandboxMode::Required) {
      return fail(
          "Bubblewrap is required but no trusted system bwrap was found; nothing was run. "
          "Install it or explicitly use --sandbox=off");
    }
    if (mode == SandboxMode::Auto) {
      write_stderr_line(
          "Bubblewrap is unavailable; running without isolation. Use --sandbox=required to fail "
          "closed.");
    }
    return continue_here(Report{mode, false, false, {}, std::nullopt});
  }
  if (mode == SandboxMode::Off) return continue_here(Report{mode, false, true, {}, std::nullopt});

  auto status = run_in_container(*bwrap, plan, mode, rest);
  if (!status) return fail(status.error());
  return LaunchOutcome{launch::Ran{*status}};
}

}  // namespace keplux
