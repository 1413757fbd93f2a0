// The receive ring against a socket pair: bytes arrive in a pool buffer, the end of the stream
// and a closed pool are told apart, and buffers go back for reuse.
#include "platform/recv_ring.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velmora::platform {
namespace {

struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  int fd[2] = {-1, -1};
};

RecvRing::Completion Wait(RecvRing& ring) {
  RecvRing::Completion c{};
  for (int i = 0; i < 100 && !ring.Next(&c); ++i) {
    pollfd p{ring.fd(), POLLIN, 0};
    poll(&p, 1, 50);
  }
  return c;
}

TEST(RecvRing, DeliversBytesThenTheEnd) {
  auto ring = RecvRing::Open();
  if (!ring) GTEST_SKIP() << "no receive ring on this system";
  Pair p;
  int tag = 0;
  // Armed before anything is there: the wait costs nothing until bytes come.
  ring->QueueRecv(p.fd[0], &tag);
  ring->Submit();
  ASSERT_EQ(write(p.fd[1], "GET / HTTP/1.1\r\n", 16), 16);
  RecvRing::Completion c = Wait(*ring);
  ASSERT_EQ(c.tag, &tag);
  ASSERT_EQ(c.result, 16);
  ASSERT_GE(c.buffer, 0);
  EXPECT_FALSE(c.again);
  EXPECT_EQ(std::string(c.data, 16), "GET / HTTP/1.1\r\n");
  ring->GiveBack(c.buffer);

  // Many more receives than the pool has buffers, each given back: none runs dry.
  for (int i = 0; i < 300; ++i) {
    ring->QueueRecv(p.fd[0], &tag);
    ring->Submit();
    ASSERT_EQ(write(p.fd[1], "x", 1), 1);
    c = Wait(*ring);
    ASSERT_EQ(c.result, 1) << i;
    ring->GiveBack(c.buffer);
  }

  ring->QueueRecv(p.fd[0], &tag);
  ring->Submit();
  close(p.fd[1]);
  p.fd[1] = -1;
  c = Wait(*ring);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.buffer, -1);
  EXPECT_FALSE(c.again);
}

TEST(RecvRing, AnEmptyPoolAsksForAnotherWait) {
  auto ring = RecvRing::Open();
  if (!ring) GTEST_SKIP() << "no receive ring on this system";
  // Buffers kept, never given back, until the pool is empty.
  Pair p;
  int tag = 0;
  int taken = 0;
  for (;; ++taken) {
    ring->QueueRecv(p.fd[0], &tag);
    ring->Submit();
    ASSERT_EQ(write(p.fd[1], "y", 1), 1);
    const RecvRing::Completion c = Wait(*ring);
    if (c.again) {
      EXPECT_EQ(c.buffer, -1);
      break;
    }
    ASSERT_EQ(c.result, 1);
    ASSERT_LT(taken, 4096);
  }
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace velmora::platform
