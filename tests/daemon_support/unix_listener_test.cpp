// The daemons' listening socket: what it does with what it finds at its
// path, the mode and group of the file it makes, the peer's credentials,
// and that it removes only its own file; and the StreamListener over it.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "event_loop.h"
#include "unix_listener.h"
#include "unix_stream_listener.h"

namespace {

using norbeck::daemon::ByteStream;
using norbeck::daemon::EventLoop;
using norbeck::daemon::Peer;
using norbeck::daemon::PeerCredentials;
using norbeck::daemon::SocketPath;
using norbeck::daemon::UnixListener;
using norbeck::daemon::UnixStreamListener;

// A directory of the test's own, removed with what it holds.
class ListenerTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's buffer is passed. The
  // base falls back to /tmp when TMPDIR is unset or empty.
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/listener-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = dir_ + "/x.sock";
  }
  void TearDown() override {
    // The directory goes through the shell in single quotes. A non-zero exit from rm marks the
    // test as failed.
    const std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // A socket bound at `path`, listening or not; the descriptor (-1 on
  // failure).
  static int bound_socket(const std::string& path, bool listening) {
    // The socket is blocking. The path plus its NUL, copied by memcpy with size() + 1, must fit in
    // sun_path.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // Without `listening` the socket is bound but never listens: the file exists, but a connect to
    // it is refused. The tests call this a stale socket.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Gives -1 when nothing accepts at the path, e.g. at a stale socket.
  static int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static ino_t inode(const std::string& path) {
    struct stat st {};
    // lstat rather than stat, so a link reports its own inode and not its target's. Gives 0 when
    // nothing is at the path.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Binds and listens; the failure's step on failure.
  static bool start(UnixListener& l, const std::string& path, UnixListener::Failure& f) {
    // The label "[Socket] Path" is what the failure messages name (see the checks of f.problem).
    // Because of the short circuit, listen runs only after a successful bind, so f describes the
    // first step that failed.
    return l.bind(path, 0660, "[Socket] Path", f) && l.listen(4, f);
  }

  std::string dir_, path_;
};

TEST_F(ListenerTest, AStaleSocketIsReplacedAndTheNewOneTakesClients) {
  const int old = bound_socket(path_, false);  // nobody listens on it
  ASSERT_GE(old, 0);
  ::close(old);
  // Marked by its mode (a new file may get the old one's inode).
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  UnixListener l;
  UnixListener::Failure f;
  // Passes only if the stale file was replaced: the old one was 0600 and the new one must be 0660.
  ASSERT_TRUE(start(l, path_, f)) << f.problem;
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  // 07777 masks off the file-type bits, leaving the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  const int c = connect_to(path_);
  EXPECT_GE(c, 0);
  if (c >= 0) ::close(c);
}

TEST_F(ListenerTest, ALiveSocketIsRefusedNamingItsServiceAndLeftAlone) {
  // It listens in this process, so the pid the problem must name is getpid().
  const int live = bound_socket(path_, true);
  ASSERT_GE(live, 0);
  const ino_t before = inode(path_);
  UnixListener l;
  UnixListener::Failure f;
  EXPECT_FALSE(start(l, path_, f));
  EXPECT_EQ(f.step, UnixListener::Step::kClaim);
  EXPECT_EQ(f.claim, SocketPath::kInUse);
  EXPECT_NE(f.problem.find("another service already listens on " + path_), std::string::npos)
      << f.problem;
  EXPECT_NE(f.problem.find("pid " + std::to_string(::getpid())), std::string::npos) << f.problem;
  EXPECT_NE(f.problem.find("[Socket] Path"), std::string::npos) << f.problem;
  // After the refused claim no descriptor is held. close() must then leave the other service's
  // file: the inode is still the one seen before.
  EXPECT_EQ(l.fd(), -1);
  l.close();
  EXPECT_EQ(inode(path_), before);
  ::close(live);
}

// What is not a socket is refused and left as it was: a link (to a stale
// socket, to nothing), a file, a directory.
TEST_F(ListenerTest, AnythingButASocketAtThePathIsRefusedAndLeftAlone) {
  // The first case links to this stale socket. The end of the test checks that it is still a
  // socket, so the refusal did not follow the link.
  const std::string target = dir_ + "/target.sock";
  const int stale = bound_socket(target, false);
  ASSERT_GE(stale, 0);
  ::close(stale);
  struct Case {
    const char* name;
    int (*make)(const std::string& path, const std::string& target);
  };
  const Case cases[] = {
      {"link to a stale socket",
       [](const std::string& p, const std::string& t) { return ::symlink(t.c_str(), p.c_str()); }},
      {"dangling link",
       [](const std::string& p, const std::string&) {
         return ::symlink("/nonexistent/x.sock", p.c_str());
       }},
      {"regular file",
       [](const std::string& p, const std::string&) {
         const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
         // Gives close()'s 0 on success, so every maker returns 0 or -1.
         return fd < 0 ? -1 : ::close(fd);
       }},
      {"directory",
       [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, from pointer arithmetic, names its path "0.sock" to "3.sock". The cases
    // then never meet each other's leftovers.
    const std::string path = dir_ + "/" + std::to_string(&c - cases) + ".sock";
    ASSERT_EQ(c.make(path, target), 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    UnixListener l;
    UnixListener::Failure f;
    EXPECT_FALSE(start(l, path, f));
    EXPECT_EQ(f.step, UnixListener::Step::kClaim);
    EXPECT_EQ(f.claim, SocketPath::kRefused);
    EXPECT_EQ(f.problem,
              path + " exists and is not a socket; remove it or choose another [Socket] Path");
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // The same inode and mode show the entry was neither replaced nor changed in mode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  // The link's target too.
  struct stat st {};
  EXPECT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(ListenerTest, TheFileGetsItsModeAndGroupAndGoesWithTheListener) {
  UnixListener l;
  UnixListener::Failure f;
  // bind alone, before listen, already creates the file with its mode; set_group is tried between
  // the two.
  ASSERT_TRUE(l.bind(path_, 0660, "[Socket] Path", f)) << f.problem;
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Another group than the file has: root may give any, others one of
  // their own.
  std::vector<gid_t> mine(static_cast<std::size_t>(::getgroups(0, nullptr)));
  // The first getgroups call gives the count and the second fills the vector; the resize keeps
  // what the second call returned.
  mine.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(mine.size()), mine.data())));
  gid_t other = st.st_gid;
  // Root picks 65534 unless the file already has it, then 65533. Any other user takes the last of
  // its supplementary groups that differs from the file's.
  if (::geteuid() == 0) {
    other = st.st_gid == 65534 ? 65533 : 65534;
  } else {
    for (const gid_t g : mine)
      if (g != st.st_gid) other = g;
  }
  if (other == st.st_gid) GTEST_SKIP() << "no other group to give the socket";
  std::string problem;
  ASSERT_TRUE(l.set_group(other, problem)) << problem;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other);
  // The mode survives the change of group.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_TRUE(l.listen(4, f));
  l.close();
  // lstat failing shows that close() removed the file the listener made.
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
}

// A file put at the path after bind() (a successor's socket, a link) is
// neither changed nor removed.
TEST_F(ListenerTest, AReplacedFileIsNeitherChangedNorRemoved) {
  UnixListener l;
  UnixListener::Failure f;
  ASSERT_TRUE(start(l, path_, f)) << f.problem;
  // The listener's file is unlinked and a successor bound at the same path. The chmod to 0600
  // marks the successor, so any change to it would show.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  const int successor = bound_socket(path_, true);
  ASSERT_GE(successor, 0);
  ::chmod(path_.c_str(), 0600);
  std::string problem;
  // The file at the path is not the one bind() made, so set_group refuses and reports why.
  EXPECT_FALSE(l.set_group(::getegid(), problem));
  EXPECT_NE(problem.find("is no longer the socket this service made"), std::string::npos)
      << problem;
  l.close();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  // The successor is still there with its own mode after close(): it was neither removed nor
  // changed.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(successor);
}

TEST_F(ListenerTest, AcceptGivesThePeersCredentials) {
  UnixListener l;
  UnixListener::Failure f;
  ASSERT_TRUE(start(l, path_, f)) << f.problem;
  PeerCredentials none;
  // -1 with EAGAIN when no connection is pending, which shows the listening socket is
  // non-blocking.
  EXPECT_EQ(l.accept(none), -1);
  EXPECT_EQ(errno, EAGAIN);
  const int c = connect_to(path_);
  ASSERT_GE(c, 0);
  // The first round accepts c. The second opens `again` and accepts that one, asking for the
  // groups too. Every peer is this process, so its ids are the test's own.
  for (const bool with_groups : {false, true}) {
    SCOPED_TRACE(with_groups ? "with groups" : "without groups");
    const int again = with_groups ? connect_to(path_) : -1;
    PeerCredentials peer;
    const int fd = l.accept(peer, with_groups);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
    std::vector<gid_t> mine(static_cast<std::size_t>(::getgroups(0, nullptr)));
    mine.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(mine.size()), mine.data())));
    if (with_groups) {
      std::vector<gid_t> got = peer.groups;
      std::sort(got.begin(), got.end());
      // Sorted on both sides, so only the set of groups is compared and not their order.
      std::sort(mine.begin(), mine.end());
      EXPECT_EQ(got, mine);
    } else {
      EXPECT_TRUE(peer.groups.empty());
    }
    ::close(fd);
    if (again >= 0) ::close(again);
  }
  ::close(c);
}

// Connections come as streams with their peers, at most accepts_per_turn
// a turn, and carry bytes both ways until the far end goes.
TEST_F(ListenerTest, TheStreamListenerHandsOverStreamsWithTheirPeers) {
  EventLoop loop;
  UnixStreamListener::Options options;
  // With three clients pending and two accepts a turn, the first turn hands over two streams and
  // the second the third.
  options.accepts_per_turn = 2;
  options.admin_group = [] { return std::string("root"); };
  UnixStreamListener l(loop, options);
  UnixListener::Failure f;
  ASSERT_TRUE(start(l.socket(), path_, f)) << f.problem;
  std::vector<std::unique_ptr<ByteStream>> streams;
  std::vector<Peer> peers;
  UnixStreamListener::Handlers handlers;
  handlers.connection = [&](std::unique_ptr<ByteStream> s, Peer p) {
    streams.push_back(std::move(s));
    peers.push_back(std::move(p));
  };
  l.start(handlers);
  int c[3];
  // All three connects complete before any turn, because the listen backlog of 4 from start()
  // holds them.
  for (int& fd : c) {
    fd = connect_to(path_);
    ASSERT_GE(fd, 0);
  }
  const auto turn = [&] { ASSERT_TRUE(loop.turn(std::chrono::milliseconds(2000))); };
  turn();
  EXPECT_EQ(streams.size(), 2u);
  turn();
  ASSERT_EQ(streams.size(), 3u);
  for (const Peer& p : peers) {
    EXPECT_EQ(p.pid, ::getpid());
    EXPECT_EQ(p.user_key, ::geteuid());
    EXPECT_EQ(p.user, "uid " + std::to_string(::geteuid()));
    // uid 0, or a member of the administrators' group ("root" here).
    gid_t groups[256];
    const int n = ::getgroups(256, groups);
    // Gid 0 counts as a member of the "root" group here. std::max guards against getgroups
    // returning -1, which would otherwise give a negative count.
    const bool in_root = ::getegid() == 0 || std::count(groups, groups + std::max(n, 0), 0) > 0;
    EXPECT_EQ(p.admin, ::geteuid() == 0 || in_root);
  }

  std::string got, why;
  ByteStream::Handlers h;
  h.received = [&](const std::uint8_t* data, std::size_t size) {
    got.append(reinterpret_cast<const char*>(data), size);
  };
  h.closed = [&](const std::string& w) { why = w; };
  // Only this stream is started; the other two are held unstarted until their clients close.
  streams[0]->start(h);
  ASSERT_EQ(::write(c[0], "ping", 4), 4);
  for (int i = 0; i < 10 && got.size() < 4; ++i) turn();
  EXPECT_EQ(got, "ping");
  streams[0]->write(reinterpret_cast<const std::uint8_t*>("pong"), 4);
  // Nothing is left unsent right after the write: the four bytes went out at once, so the blocking
  // read on c[0] gets them without a turn of the loop.
  EXPECT_EQ(streams[0]->unsent(), 0u);
  char buf[8] = {};
  ASSERT_EQ(::read(c[0], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  ::close(c[0]);
  for (int i = 0; i < 10 && why.empty(); ++i) turn();
  // Closing the client end reaches this stream as "end of stream" through its closed handler,
  // which also leaves the stream no longer open.
  EXPECT_EQ(why, "end of stream");
  EXPECT_FALSE(streams[0]->is_open());
  ::close(c[1]);
  ::close(c[2]);
}

}  // namespace
