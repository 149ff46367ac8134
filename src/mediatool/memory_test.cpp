// What an upload holds at its peak: the file goes from its descriptor to the socket a piece at a
// time, so a 50 MB send costs about what a 1-byte send does.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mediatool/mediatool.h"
#include "netx/client.h"
#include "strx/strx.h"
#include "syncx/mutex.h"
#include "testing/json.h"
#include "testing/peakmemory.h"
#include "testing/tempdir.h"
#include "version/version.h"

namespace brannox::mediatool {
namespace {

// A loopback receiver that reads each request's body and drops it, so that what the test
// measures is the sender's alone.
class Sink {
 public:
  // The port is left at 0 in the address, so the kernel picks a free one and getsockname reads it
  // back for origin(). If a call fails, no thread is started and port_ stays 0.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // the listening socket was shut
        // The flag is checked and the thread added under one lock, so once the destructor has set
        // stopping_ no further connection is served.
        syncx::Lock l(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        served_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // The order matters: the flag is set, the shutdown wakes the blocked accept4, and the acceptor
  // is joined before served_ is taken, so the list can no longer grow. The descriptor is closed
  // last, when no thread uses it.
  ~Sink() {
    {
      syncx::Lock l(mu_);
      stopping_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    // Not joinable when the constructor gave up before starting the thread.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> served;
    {
      syncx::Lock l(mu_);
      // Moved out under the lock and joined without it, so that no lock is held while waiting.
      served.swap(served_);
    }
    for (std::thread& t : served) t.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::int64_t body_bytes() const { return body_bytes_.load(); }

 private:
  void serve(int c) {
    std::string head;
    char buf[65536];
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) {
        ::close(c);
        return;
      }
      head.append(buf, static_cast<std::size_t>(n));
      // Searches all that has come so far, so a blank line split between two reads is still found.
      end = head.find("\r\n\r\n");
    }
    std::int64_t length = 0;
    for (std::string_view line : strx::Split(std::string_view(head).substr(0, end), '\n')) {
      // The prefix is 15 characters long, hence substr(15); stoll skips the space before the
      // digits and stops at the carriage return that the split on newlines leaves.
      if (strx::ToLowerASCII(line).starts_with("content-length:"))
        length = std::stoll(std::string(line.substr(15)));
    }
    // The read that ended the head may have brought body bytes along. With 200 bytes read and the
    // blank line at 150, 200 - 150 - 4 = 46 of them are body.
    std::int64_t got = static_cast<std::int64_t>(head.size() - end - 4);
    while (got < length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got += n;
    }
    // Added before the answer is written, so a sender that has its answer finds its bytes already
    // counted.
    body_bytes_ += got;
    const std::string answer =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 9\r\nConnection: "
        "close\r\n\r\n"
        R"({"id":77})";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<std::int64_t> body_bytes_{0};
  syncx::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> served_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

// The path is set as a value rather than pasted into the JSON text, so it needs no escaping here.
jsonx::Object send_call(const std::string& path) {
  jsonx::Object args = testkit::ObjectOf(R"({"conversation_id":3})");
  args.Set("file_path", path);
  jsonx::Object req = testkit::ObjectOf(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"send_media_message"}})");
  req.ObjectAt("params").Set("arguments", args);
  return req;
}

// Measures the peak of a 1-byte send, then of the largest file, then of sixteen such sends at
// once, and compares them. The byte counts prove that the files really travelled, since a refused
// send would also use little memory.
TEST(UploadMemory, TheFileStreamsFromItsDescriptor) {
  Sink sink;
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("one.bin"), "1");
  {
    // Sparse: its reads cost no disk and no page of the process.
    int fd = ::open(dir.Join("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Exactly kMaxFile bytes, the largest size Answer lets through.
    ASSERT_EQ(::ftruncate(fd, kMaxFile), 0);
    ::close(fd);
  }
  auto net = netx::NewClient("", netx::UserAgent(version::ClientVersion), {});
  ASSERT_TRUE(net.ok());
  auto client = mcpclient::New(*net, session::Session("s", "bridge"));
  const ClientUploader uploader(*client);
  const mcpclient::Identity id{sink.origin() + "/mcp", "tok", "", "", sink.origin()};
  char* real = ::realpath(dir.path().c_str(), nullptr);
  const std::vector<std::string> roots{real};
  ::free(real);

  auto send = [&](const std::string& name) {
    jsonx::Object r = Answer(ctx::Background(), uploader, id, send_call(dir.Join(name)), roots);
    EXPECT_EQ(testkit::Compact(r.ObjectAt("structuredContent")), R"({"id":77})") << testkit::Compact(r);
  };
  send("one.bin");  // libcurl and the connection pool set up before anything is measured
  auto small = testkit::PeakBytesDuring([&] { send("one.bin"); });
  if (!small) GTEST_SKIP() << "the kernel does not reset the peak";
  // The receiver keeps a running total, so each measurement needs its own starting value.
  const std::int64_t before = sink.body_bytes();
  auto big = testkit::PeakBytesDuring([&] { send("big.bin"); });
  ASSERT_TRUE(big);
  // Strictly more than the file, because the form's fields and boundaries are part of the body.
  EXPECT_GT(sink.body_bytes() - before, kMaxFile);
  // The allowance is 16 MiB, under a third of the 50 MiB file, so holding the whole file in memory
  // even once would fail here.
  EXPECT_LT(*big, *small + (16u << 20))
      << "1 byte: " << (*small >> 10) << " KiB, 50 MB: " << (*big >> 10) << " KiB";

  constexpr int kAtOnce = 16;
  const std::int64_t before_many = sink.body_bytes();
  auto many = testkit::PeakBytesDuring([&] {
    std::vector<std::thread> senders;
    for (int i = 0; i < kAtOnce; ++i) senders.emplace_back([&] { send("big.bin"); });
    for (std::thread& t : senders) t.join();
  });
  ASSERT_TRUE(many);
  EXPECT_GT(sink.body_bytes() - before_many, kAtOnce * kMaxFile);
  // Sixteen files come to 800 MiB; the limit of 256 MiB leaves 16 MiB for each sender.
  EXPECT_LT(*many, 256u << 20) << kAtOnce << " at once: " << (*many >> 10) << " KiB";
  RecordProperty("peak_kib_1_byte", std::to_string(*small >> 10));
  RecordProperty("peak_kib_50_mb", std::to_string(*big >> 10));
  RecordProperty("peak_kib_16_at_once", std::to_string(*many >> 10));
}

}  // namespace
}  // namespace brannox::mediatool
