// Publishing to a real sshd on 127.0.0.1: plan, deploy, the public address,
// revoke, the ownership and token refusals and a lock left behind.
#include "preview/publish.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "platform/process.hpp"
#include "preview/prototype_server.hpp"
#include "support/loopback_get.hpp"
#include "support/temp_dir.hpp"

namespace kovra::sketch {
namespace {

namespace fs = std::filesystem;

// Runs publish round trips against an sshd child that SetUp starts on a loopback port with fresh
// keys. The fixture also puts an ssh wrapper first on PATH and serves the www folder over HTTP, so
// a page deployed over ssh can be fetched back. Control follows one chain: plan gives a token,
// deploy takes that token and gives a receipt, and revoke takes the receipt. Because www is both
// the remote root and a local folder, tests can inspect or prepare the remote side directly.
// Refusals are compared by their texts, and this prefix starts those that come from a failed
// remote step.
constexpr std::string_view kRemoteFailed = "远端操作失败，请检查连接、根目录、发布锁及目录归属: ";

void write(const fs::path& p, const std::string& text) {
  // An ofstream does not create missing folders and would fail silently. The temporary stream
  // closes at the end of its statement, so the text is on disk when this returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binds with the port left at zero, so the kernel picks an unused one, then reads the choice back
// with getsockname. The socket is closed before returning so that sshd can bind the same port.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The body of a 200 answer, else empty.
std::string fetch(uint16_t port, const std::string& target) {
  auto a = test::loopback_get(port, target);
  return a.status == 200 ? a.body : std::string();
}

// An ASSERT inside a helper leaves only the helper, so callers wrap this in
// ASSERT_NO_FATAL_FAILURE to stop SetUp as well.
void run_ok(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions o{.program = program, .args = std::move(args)};
  o.stdout_mode = o.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status && status->exit_code == 0) << program;
}

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "/usr/sbin/sshd is not installed";
    std::error_code ec;
    // The error code overload keeps a failure here, for instance without root rights, from
    // throwing. The wait for the port below decides whether sshd really came up.
    fs::create_directories("/run/sshd", ec);  // sshd's privilege separation folder
    // The path must be free of links: a remote root reached through a link is refused, so a temp
    // folder behind one would make every plan fail.
    const fs::path dir = fs::canonical(tmp.path());
    www = dir / "www";
    fs::create_directories(www);
    ASSERT_NO_FATAL_FAILURE(run_ok("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()}));
    ASSERT_NO_FATAL_FAILURE(run_ok("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir / "id_key").string()}));
    fs::copy_file(dir / "id_key.pub", dir / "authorized_keys");
    port = free_port();
    // StrictModes is off because sshd would otherwise check owner and mode of the key file and its
    // parent folders, which a temp location may not satisfy. Key login is what remains, and
    // prohibit-password still lets root in by key when the tests run as root.
    write(dir / "sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " +
                                   (dir / "host_key").string() + "\nAuthorizedKeysFile " +
                                   (dir / "authorized_keys").string() +
                                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                   "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nPidFile " +
                                   (dir / "sshd.pid").string() + "\n");
    // known_hosts writes a host on a non-default port as [host]:port, followed by the key type and
    // key, which is how the .pub file begins. Without this entry ssh would not know the host key.
    write(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + read(dir / "host_key.pub"));
    // The ssh on PATH: this test's known hosts, no user configuration; with
    // the flag file, the unlock finds the lock folder not empty.
    flag = dir / "stick-lock";
    // The wrapper looks for the unlock's rmdir text in its arguments and, if the flag file exists,
    // drops a file into the lock folder so that rmdir fails. It then hands all arguments to the
    // real ssh. That one is called by absolute path, since a lookup on PATH would find the wrapper
    // again. ssh keeps the first value it gets for an option, so the known hosts file named here
    // wins over a later one.
    write(dir / "bin" / "ssh", "#!/bin/sh\ncase \"$*\" in *'rmdir \"$lock\"'*) [ -f '" + flag.string() +
                                   "' ] && touch '" + (www / ".kovra-lock-demo" / "stuck").string() +
                                   "';; esac\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile=" +
                                   (dir / "known_hosts").string() + " \"$@\"\n");
    fs::permissions(dir / "bin" / "ssh", fs::perms::owner_all);
    path_env.emplace("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));

    // sshd insists on being started by absolute path, and -D keeps it in the foreground, so the
    // child handle refers to the daemon itself and not to a parent that has already exited.
    platform::SpawnOptions o{.program = "/usr/sbin/sshd", .args = {"-D", "-f", (dir / "sshd_config").string()}};
    o.stdout_mode = o.stderr_mode = platform::Stdio::kNull;
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error();
    sshd = std::move(*child);
    // Polls for at most 300 × 50 ms, about 15 seconds plus the time of the attempts, before the
    // assertion below gives up.
    for (int i = 0; i < 300 && !test::loopback_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(test::loopback_accepts(port)) << "sshd did not start";

    web_port = start_preview_server(www).value();
    local = dir / "proto";
    write(local / "index.html", "v1");
    // This file and the one under .git are there to be left out of the published copy; the first
    // test checks that neither arrives.
    write(local / "node_modules" / "x.js", "dep");
    write(local / ".git" / "HEAD", "ref");

    app::PrototypeServerTarget s;
    s.id = "srv_test";
    s.name = "本机";
    // The login must be the account running the test, because an sshd without root rights cannot
    // switch to another user.
    s.sshHost = std::string(::getpwuid(::getuid())->pw_name) + "@127.0.0.1";
    s.sshPort = port;
    s.identityFile = (dir / "id_key").string();
    s.remoteRoot = www.string();
    s.publicBaseUrl = "http://127.0.0.1:" + std::to_string(web_port) + "/";
    state.with_config([&](app::Config& c) {
      c.settings.prototypeServers = {s};
      return 0;
    });
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp skipped or failed, and web_port is still zero if the
    // preview server was never started.
    if (web_port) close_preview(web_port);
  }

  // Uses the same server, slug and folder as plan(), so a test changes just the token or the files
  // between the two calls.
  Result<PrototypeDeployResult> deploy(const std::string& token) {
    return prototype_deploy(state, {token, "srv_test", "demo", local.string()});
  }
  Result<PrototypePlan> plan() { return prototype_plan(state, {"srv_test", "demo", local.string()}); }

  // Members are destroyed in reverse order, so tmp is declared first to outlast the environment,
  // the sshd child and the state that refer to paths inside it.
  test::TempDir tmp;
  std::optional<test::ScopedEnv> path_env;
  platform::Child sshd;
  app::AppState state{app::Config{}};
  fs::path www, local, flag;
  uint16_t port = 0, web_port = 0;
};

TEST_F(Publish, DeployServesTheCopyAndRevokeRemovesIt) {
  auto first = plan();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->overwrite, 0u);
  EXPECT_EQ(first->remove, 0u);
  EXPECT_EQ(first->token.size(), 64u);
  EXPECT_TRUE(first->target.ends_with(":" + std::to_string(port) + ":" + (www / "demo").string()));

  auto done = deploy(first->token);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->publicUrl, "http://127.0.0.1:" + std::to_string(web_port) + "/demo/");
  EXPECT_EQ(done->slug, "demo");
  EXPECT_EQ(done->receipt.size(), 101u);
  EXPECT_EQ(fetch(web_port, "/demo/index.html"), "v1");
  const std::string marker = read(www / "demo" / ".kovra-prototype");
  EXPECT_EQ(marker.size(), 129u);
  // The receipt and the marker file start with the same 64 characters, which links what the caller
  // holds to the folder on the server.
  EXPECT_EQ(marker.substr(0, 64), done->receipt.substr(0, 64));
  EXPECT_FALSE(fs::exists(www / "demo" / "node_modules"));
  EXPECT_FALSE(fs::exists(www / "demo" / ".git"));
  EXPECT_FALSE(fs::exists(www / ".kovra-lock-demo"));

  // A change after the plan: refused under the lock, which is released.
  write(local / "index.html", "v2");
  EXPECT_EQ(deploy(first->token).error(), "发布内容或目标已变化，请重新预检");
  EXPECT_FALSE(fs::exists(www / ".kovra-lock-demo"));
  // The refused deploy left the published v1 untouched.
  EXPECT_EQ(read(www / "demo" / "index.html"), "v1");

  auto second = plan();
  ASSERT_TRUE(second) << second.error();
  // index.html is the one local file that gets published, and it already exists on the server,
  // hence one overwrite.
  EXPECT_EQ(second->overwrite, 1u);
  auto again = deploy(second->token);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fetch(web_port, "/demo/index.html"), "v2");

  // The second deploy issued a new receipt, so the first one no longer matches the folder and
  // cannot remove the newer version.
  EXPECT_EQ(prototype_revoke(state, "srv_test", "demo", done->receipt).error(), "目录归属或发布版本不符，已拒绝撤回");
  auto revoked = prototype_revoke(state, "srv_test", "demo", again->receipt);
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(*revoked, "已从测试服移除 " + (www / "demo").string());
  EXPECT_FALSE(fs::exists(www / "demo"));
  EXPECT_EQ(fetch(web_port, "/demo/index.html"), "");
  // Revoking twice is refused with the ownership text, because the folder and its marker are gone.
  EXPECT_EQ(prototype_revoke(state, "srv_test", "demo", again->receipt).error(), "目录归属或发布版本不符，已拒绝撤回");
}

TEST_F(Publish, RefusesForeignFoldersAndBadTokens) {
  // One character short of the 64 that a plan's token has.
  EXPECT_EQ(deploy(std::string(63, 'a')).error(), "请先预检");
  EXPECT_EQ(prototype_revoke(state, "srv_test", "demo", "nodot").error(), "无效发布回执");

  write(www / "demo" / "index.html", "by hand");
  EXPECT_EQ(plan().error(), "目标目录归属未知或属于其他项目，已拒绝发布");
  // A marker of the wrong length, 128 characters where a real one has 129, counts no more than a
  // missing marker.
  write(www / "demo" / ".kovra-prototype", std::string(128, 'a'));
  EXPECT_EQ(plan().error(), "目标目录归属未知或属于其他项目，已拒绝发布");
  fs::remove_all(www / "demo");

  // Another local folder with the same files is another owner.
  auto first = plan();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(deploy(first->token));
  fs::copy(local, tmp / "copy", fs::copy_options::recursive);
  EXPECT_EQ(prototype_plan(state, {"srv_test", "demo", (tmp / "copy").string()}).error(),
            "目标目录归属未知或属于其他项目，已拒绝发布");

  // A root reached through a link is not its own physical path.
  fs::create_directory_symlink(www, tmp / "linked");
  state.with_config([&](app::Config& c) {
    c.settings.prototypeServers[0].remoteRoot = (tmp / "linked").string();
    return 0;
  });
  // Here the whole error equals the prefix, with no detail after it; the lock test below accepts
  // any ending.
  EXPECT_EQ(plan().error(), kRemoteFailed);
}

TEST_F(Publish, LinkInsideTheLocalFolderIsRefused) {
  // The link points at a regular file in the same folder, so the refusal is due to the link itself
  // and not to where it leads.
  fs::create_symlink(local / "index.html", local / "node" );
  EXPECT_EQ(plan().error(), "发布目录不能包含符号链接或特殊文件");
}

TEST_F(Publish, FinishedDeployWhoseUnlockFailsStillSucceeds) {
  auto first = plan();
  ASSERT_TRUE(first) << first.error();
  // Set after the plan, so the wrapper interferes during the deploy. Its content is irrelevant, as
  // the wrapper only tests that the file exists.
  write(flag, "");
  auto done = deploy(first->token);
  ASSERT_TRUE(done) << done.error();
  // The deploy reports success, and its log names the lock folder that was left on the server.
  EXPECT_NE(done->log.find(".kovra-lock-demo"), std::string::npos) << done->log;
  EXPECT_EQ(read(www / "demo" / "index.html"), "v1");
  // The lock stays until somebody removes it: the next deploy stops there.
  fs::remove(flag);
  // Planning still works with the lock folder in place; the deploy is the step it stops.
  auto next = plan();
  ASSERT_TRUE(next) << next.error();
  auto blocked = deploy(next->token);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with(kRemoteFailed)) << blocked.error();
}

}  // namespace
}  // namespace kovra::sketch
