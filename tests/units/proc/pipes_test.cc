#include "units/proc/pipes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "gtest/gtest.h"
#include "testutil/proc_children.h"
#include "testutil/wait_until.h"
#include "units/proc/pipe_test_util.h"
#include "units/proc/process.h"

namespace {

using BT = UnnamedPipes;

TEST(UnnamedPipesTest, ExportBeforeOpenIsDash) {
  UnnamedPipes p;
  EXPECT_STREQ(p.Export(), "-");
  EXPECT_FALSE(p.IsReady());
}

TEST(UnnamedPipesTest, ExportNamesTheChildsWriteThenReadEnd) {
  UnnamedPipes p;
  ASSERT_TRUE(p.Open());
  int child_write = -1, child_read = -1;
  ASSERT_EQ(std::sscanf(p.Export(), "%d#%d", &child_write, &child_read), 2);
  // The child's ends cross execv; they are the far ends of the parent's pipes.
  EXPECT_EQ(fcntl(child_write, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(child_read, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(child_write, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(write(child_write, Frame("up").data(), 6), 6);
  EXPECT_EQ(ReadOne(p, BT::eBTv0cb), "up");
  ASSERT_EQ(p.WriteBlock("down", 4, BT::eBTver0), 4);
  char raw[16];
  ASSERT_EQ(read(child_read, raw, sizeof(raw)), 8);
  EXPECT_EQ(std::string(raw, 8), Frame("down"));
}

TEST(UnnamedPipesTest, ImportTakesWriteEndFirst) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  UnnamedPipes loop;
  // The text 8#5 means: write to 8, read from 5; here a pipe talks to itself.
  ASSERT_TRUE(loop.Import((std::to_string(fds[1]) + "#" + std::to_string(fds[0])).c_str()));
  EXPECT_TRUE(loop.IsReady());
  ASSERT_EQ(loop.WriteBlock("self", 4, BT::eBTver0), 4);
  EXPECT_EQ(ReadOne(loop, BT::eBTv0cb), "self");
  loop.Close();  // imported ends are forgotten, not closed
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  close(fds[0]);
  close(fds[1]);
}

TEST(UnnamedPipesTest, DashOrMalformedImportLeavesObjectAsItWas) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  const std::string before = pair.parent.Export();
  for (const char* text : {"-", "-1#2", "8#", "#5", "x#5", "8#5x", "8 5", "", "99999999999#1", "8#5#6"}) {
    EXPECT_FALSE(pair.parent.Import(text)) << text;
    EXPECT_TRUE(pair.parent.IsReady()) << text;
    EXPECT_EQ(pair.parent.Export(), before) << text;
  }
  EXPECT_FALSE(pair.parent.Import(nullptr));
}

TEST(UnnamedPipesTest, HelloGoesOutAsNineBytes) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  ASSERT_EQ(pair.parent.WriteBlock("HELLO", 5, BT::eBTver0), 5);
  char raw[32];
  ASSERT_EQ(pair.child.Read(raw, sizeof(raw)), 9);
  EXPECT_EQ(std::string(raw, 9), std::string("\x17\x05\x00" "HELLO\x17", 9));
  char sys[2];
  EXPECT_TRUE(UnnamedPipes::GetSysC(BT::eBTv0cb, sys));
  EXPECT_EQ(sys[0], 0x17);
  EXPECT_FALSE(UnnamedPipes::GetSysC(BT::eBTnone, sys));
}

TEST(UnnamedPipesTest, GiveUpReadOnEmptyPipeReturnsAtOnce) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb), "");
  EXPECT_FALSE(pair.parent.AtEof());
}

TEST(UnnamedPipesTest, GiveUpReadDropsGarbageThenNextReadGetsBlock) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  std::string bytes = "\x41" + Frame("HELLO");
  ASSERT_EQ(pair.child.Write(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb), "");
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb), "HELLO");
}

TEST(UnnamedPipesTest, BlockContainingMarksIsReadWhole) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  const std::string data = Pattern(1000);
  ASSERT_EQ(pair.child.WriteBlock(data.data(), 1000, BT::eBTver0), 1000);
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTver0), data);
}

TEST(UnnamedPipesTest, BlockLongerThanBufferIsDroppedAndStreamStaysInStep) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  const std::string big = Pattern(20);
  ASSERT_EQ(pair.child.WriteBlock(big.data(), 20, BT::eBTver0), 20);
  ASSERT_EQ(pair.child.WriteBlock("next", 4, BT::eBTver0), 4);
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb, 14), "");  // nothing truncated is handed out
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb, 14), "next");
}

TEST(UnnamedPipesTest, RawReadAndWrite) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  ASSERT_EQ(pair.child.WriteBlock("raw-bytes", 9, BT::eBTnone), 9);
  char got[9];
  EXPECT_EQ(pair.parent.ReadBlock(got, 9, BT::eBTnone), 9);
  EXPECT_EQ(std::string(got, 9), "raw-bytes");
}

TEST(UnnamedPipesTest, OutOfRangeWritesAreRefused) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  std::string huge(70000, 'h');
  EXPECT_EQ(pair.parent.WriteBlock(huge.data(), 70000, BT::eBTver0), 0);
  EXPECT_EQ(pair.parent.WriteBlock("x", -1, BT::eBTver0), 0);
  EXPECT_EQ(pair.parent.WriteBlock(nullptr, 3, BT::eBTver0), 0);
  EXPECT_EQ(pair.parent.WriteBlock(nullptr, 0, BT::eBTver0), 0);  // an empty block: all 0 bytes went
  EXPECT_EQ(ReadOne(pair.child, BT::eBTv0cb), "");
  UnnamedPipes closed;
  EXPECT_EQ(closed.WriteBlock("x", 1, BT::eBTver0), 0);
  EXPECT_EQ(ReadOne(closed, BT::eBTver0), "");
}

// What the peer wrote and no read handed out yet: in the pipe, or read ahead (a block begun).
TEST(UnnamedPipesTest, UnreadCountsWhatNoReadHandedOut) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  EXPECT_EQ(pair.parent.Unread(), 0u);
  const std::string bytes = Frame("first") + Frame("second").substr(0, 4);
  ASSERT_EQ(pair.child.Write(bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  EXPECT_EQ(pair.parent.Unread(), bytes.size()) << "all in the pipe";
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb), "first");
  EXPECT_EQ(pair.parent.Unread(), 4u) << "the begun block, read ahead";
  const std::string tail = Frame("second").substr(4);
  ASSERT_EQ(pair.child.Write(tail.data(), static_cast<int>(tail.size())),
            static_cast<int>(tail.size()));
  EXPECT_EQ(pair.parent.Unread(), Frame("second").size());
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb), "second");
  EXPECT_EQ(pair.parent.Unread(), 0u);
  pair.parent.Close();
  EXPECT_EQ(pair.parent.Unread(), 0u) << "no read end";
}

// Closing only the write end: the peer reads end of file, and what it writes still comes.
TEST(UnnamedPipesTest, CloseWriteEndsThePeersReadsOnly) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  pair.parent.CloseWrite();
  EXPECT_FALSE(pair.parent.IsReady());
  EXPECT_EQ(pair.parent.WriteBlock("x", 1, BT::eBTver0), 0);
  EXPECT_EQ(ReadOne(pair.child, BT::eBTver0), "");
  EXPECT_TRUE(pair.child.AtEof());
  ASSERT_EQ(pair.child.WriteBlock("late", 4, BT::eBTver0), 4);
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb), "late");
}

// Faults of the peer, each named after what it does to the stream.

TEST(UnnamedPipesFaultTest, EndOfFileEndsAWaitAtOnce) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  pair.parent.CloseExt();  // the child's ends: the only other holders of the pipes
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTver0), "");
  EXPECT_TRUE(pair.parent.AtEof());
}

TEST(UnnamedPipesFaultTest, BlockCutShortByEndOfFileIsDropped) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  ASSERT_EQ(pair.child.Write("\x17\x10\x00" "abc", 6), 6);
  pair.parent.CloseExt();
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTver0), "");
  EXPECT_TRUE(pair.parent.AtEof());
}

TEST(UnnamedPipesFaultTest, StalledBlockIsDroppedAfterTheBlockTimeOut) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  pair.parent.SetTimeouts(100, 0);
  ASSERT_EQ(pair.child.Write("\x17\x10\x00" "abc", 6), 6);
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTv0cb), "");
  ASSERT_EQ(pair.child.WriteBlock("next", 4, BT::eBTver0), 4);
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTver0), "next");
}

TEST(UnnamedPipesFaultTest, WrongEndByteIsDroppedAndNextBlockFound) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  std::string bytes = std::string("\x17\x05\x00" "HELLO\x18", 9) + Frame("good");
  ASSERT_EQ(pair.child.Write(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  EXPECT_EQ(ReadOne(pair.parent, BT::eBTver0), "good");
}

// Data of the blocks that take one page of a pipe each, frame included.
constexpr size_t kPageBlock = 4096 - 4;

// Writes page-sized blocks until the pipe takes no more; their number.
int FillWithPageBlocks(UnnamedPipes& writer) {
  const std::string page = Pattern(kPageBlock, 7);
  int n = 0;
  while (writer.WriteBlock(page.data(), static_cast<int>(kPageBlock), BT::eBTver0) ==
         static_cast<int>(kPageBlock)) {
    ++n;
  }
  return n;
}

int InPipe(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(UnnamedPipesFaultTest, FullPipeWithoutReaderFailsAndReaderGetsOnlyWholeBlocks) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  pair.parent.SetTimeouts(50, 0);
  pair.child.SetTimeouts(50, 0);
  int child_write = -1, child_read = -1;
  ASSERT_EQ(std::sscanf(pair.parent.Export(), "%d#%d", &child_write, &child_read), 2);
  // Large blocks go in while the earlier ones wait unread, until the pipe has no room for a
  // whole one more: that one is not started.
  const std::string block = Pattern(16384);
  int blocks = 0;
  while (pair.parent.WriteBlock(block.data(), 16384, BT::eBTver0) == 16384) ++blocks;
  EXPECT_GE(blocks, static_cast<int>(4 * UnnamedPipes::kRoomyPipeBlocks)) << "room for several";
  const int before = InPipe(child_read);
  EXPECT_EQ(pair.parent.WriteBlock(block.data(), 16384, BT::eBTver0), 0);
  EXPECT_EQ(InPipe(child_read), before) << "no part of it went in";
  const int pages = FillWithPageBlocks(pair.parent);
  // Now nothing fits at all: the next block is not started.
  const int full = InPipe(child_read);
  EXPECT_EQ(pair.parent.WriteBlock("x", 1, BT::eBTver0), 0);
  EXPECT_EQ(InPipe(child_read), full);
  for (int i = 0; i < blocks; ++i) EXPECT_TRUE(ReadOne(pair.child, BT::eBTv0cb) == block) << i;
  for (int i = 0; i < pages; ++i) EXPECT_EQ(ReadOne(pair.child, BT::eBTv0cb), Pattern(kPageBlock, 7)) << i;
  EXPECT_EQ(ReadOne(pair.child, BT::eBTv0cb), "");
  EXPECT_EQ(pair.child.Unread(), 0u) << "nothing cut short is left";
}

// A block waiting unread (the cash desk is busy) does not hold the next one back: each goes
// in whole at once, however large, and the reader gets them in order.
TEST(UnnamedPipesTest, LargeBlocksGoInAtOnceWhileEarlierOnesWaitUnread) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  // A wait for room would fail: each write must find it at once.
  pair.child.SetTimeouts(1, 0);
  const std::vector<size_t> sizes = {14, 6000, 12000, 65535, 65535, 65535, 65535, 10};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string data = Pattern(sizes[i], static_cast<unsigned>(i));
    ASSERT_EQ(pair.child.WriteBlock(data.data(), static_cast<int>(data.size()), BT::eBTver0),
              static_cast<int>(data.size()))
        << i;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(ReadOne(pair.parent, BT::eBTv0cb, 65535) == Pattern(sizes[i], static_cast<unsigned>(i))) << i;
  }
  EXPECT_EQ(pair.parent.Unread(), 0u);
}

// A writer that must wait for room for its large block: a process started for it, which
// reports on a pipe of its own when it is about to write.
class LargeBlockWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok);
    ASSERT_EQ(pipe2(ready_, O_CLOEXEC), 0);
    pair_.child.SetTimeouts(50, 0);
    // One large block read at once first: the pipe has the room it has for large blocks.
    const std::string first = Pattern(16384, 5);
    ASSERT_EQ(pair_.child.WriteBlock(first.data(), 16384, BT::eBTver0), 16384);
    ASSERT_TRUE(ReadOne(pair_.parent, BT::eBTv0cb) == first);
    pages_ = FillWithPageBlocks(pair_.child);
    ASSERT_GT(pages_, 2);
    // Room for two pages again, read as bytes so that nothing more leaves the pipe: less room
    // than the block needs.
    char two_pages[2 * 4096];
    ASSERT_EQ(pair_.parent.Read(two_pages, sizeof(two_pages)), static_cast<int>(sizeof(two_pages)));
    queued_ = pair_.parent.Unread();
    pid_ = fork();
    if (pid_ == 0) {
      pair_.child.SetTimeouts(120000, 0);
      const std::string block = Pattern(16384, 3);
      const char mark = 'w';
      if (write(ready_[1], &mark, 1) != 1) _exit(3);
      _exit(pair_.child.WriteBlock(block.data(), 16384, BT::eBTver0) == 16384 ? 0 : 2);
    }
    ASSERT_GT(pid_, 0);
    char mark = 0;
    ASSERT_EQ(read(ready_[0], &mark, 1), 1);
    // Asleep only in its wait for room: about to write, it is in its write's wait.
    ASSERT_TRUE(kiv_test::WaitUntil([&] { return kiv_test::ProcState(pid_) == 'S'; }, 60000));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(ready_[0]);
    close(ready_[1]);
  }

  PipePair pair_;
  int ready_[2] = {-1, -1};
  int pages_ = 0;
  size_t queued_ = 0;
  pid_t pid_ = -1;
};

TEST_F(LargeBlockWriterTest, WriterEndedWhileWaitingForRoomLeavesNoPartOfItsBlock) {
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid_, nullptr, 0), pid_);
  pid_ = -1;
  EXPECT_EQ(pair_.parent.Unread(), queued_) << "nothing of the block went in";
  for (int i = 2; i < pages_; ++i) {
    EXPECT_EQ(ReadOne(pair_.parent, BT::eBTv0cb), Pattern(kPageBlock, 7)) << i;
  }
  EXPECT_EQ(pair_.parent.Unread(), 0u);
}

TEST_F(LargeBlockWriterTest, BlockGoesInWholeOnceTheReaderHasFreedRoomForIt) {
  pair_.parent.SetTimeouts(0, 60000);
  // Three pages more are read: room for the block (five pages by the writer's account), while
  // most of the earlier blocks still wait.
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(ReadOne(pair_.parent, BT::eBTver0), Pattern(kPageBlock, 7)) << i;
  }
  ASSERT_TRUE(kiv_test::WaitUntil([&] { return kiv_test::ProcState(pid_) == 'Z'; }, 60000))
      << "the block went in and the writer ended";
  for (int i = 5; i < pages_; ++i) {
    EXPECT_EQ(ReadOne(pair_.parent, BT::eBTver0), Pattern(kPageBlock, 7)) << i;
  }
  EXPECT_TRUE(ReadOne(pair_.parent, BT::eBTver0) == Pattern(16384, 3));
  int status = -1;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UnnamedPipesFaultTest, WriteToGoneReaderFailsWithoutSignal) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  pair.parent.CloseExt();
  EXPECT_EQ(pair.parent.WriteBlock("lost", 4, BT::eBTver0), 0);
  EXPECT_EQ(pair.parent.Write("lost", 4), 0);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A real child process, started with the handle text on its command line.
TEST(UnnamedPipesProcessTest, ChildEchoesBlocksOfEverySizeBothWays) {
  UnnamedPipes pipes;
  ASSERT_TRUE(pipes.Open());
  pipes.SetTimeouts(0, 30000);
  std::string cmd = std::string(KIV_PROC_CHILD) + " echo " + pipes.Export() + " \"/a cfg\" 0000123456";
  void* child = SysCallBegin(cmd.c_str());
  ASSERT_NE(child, nullptr);
  pipes.CloseExt();
  for (size_t size : {1, 0, 2, 3, 4, 5, 16, 255, 256, 4095, 4096, 4097, 16383, 16384}) {
    const std::string data = Pattern(size, static_cast<unsigned>(size));
    ASSERT_EQ(pipes.WriteBlock(data.data(), static_cast<int>(size), BT::eBTver0), static_cast<int>(size));
    EXPECT_EQ(ReadOne(pipes, BT::eBTver0), data) << size;
  }
  ASSERT_EQ(pipes.WriteBlock("QUIT", 4, BT::eBTver0), 4);
  EXPECT_EQ(SysCallEnd(child), 0);
  EXPECT_EQ(ReadOne(pipes, BT::eBTver0), "");
  EXPECT_TRUE(pipes.AtEof());
}

// An independent peer in Python that misbehaves on command.
class PythonPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipes_.Open());
    pipes_.SetTimeouts(2000, 20000);
    std::string cmd = std::string(KIV_PYTHON) + " " + KIV_PIPE_PEER + " " + pipes_.Export();
    child_ = SysCallBegin(cmd.c_str());
    ASSERT_NE(child_, nullptr);
    pipes_.CloseExt();
  }
  void TearDown() override {
    if (!pipes_.AtEof()) pipes_.WriteBlock("QUIT", 4, BT::eBTver0);
    if (child_ != nullptr) {
      EXPECT_EQ(SysCallEnd(child_), 0);
    }
  }
  std::string Ask(const std::string& what) {
    EXPECT_EQ(pipes_.WriteBlock(what.data(), static_cast<int>(what.size()), BT::eBTver0),
              static_cast<int>(what.size()));
    return ReadOne(pipes_, BT::eBTver0);
  }
  UnnamedPipes pipes_;
  void* child_ = nullptr;
};

TEST_F(PythonPeerTest, EchoesBlocks) {
  EXPECT_EQ(Ask("HELLO"), "HELLO");
  const std::string big = Pattern(16384, 7);
  EXPECT_EQ(Ask(big), big);
}

TEST_F(PythonPeerTest, EachFaultIsDroppedAndTheNextBlockComesIntact) {
  struct Case {
    const char* fault;
    const char* next;
  } cases[] = {
      {"garbage", "after-garbage"}, {"badend", "after-badend"}, {"oversize", "after-oversize"},
      {"cut", "after-cut"},         {"slow", "slow-block"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(std::string("FAULT:") + c.fault), c.next) << c.fault;
  EXPECT_EQ(Ask("still in step"), "still in step");
}

TEST_F(PythonPeerTest, PeerDyingInTheMiddleOfABlockEndsTheWait) {
  EXPECT_EQ(Ask("FAULT:die"), "");
  EXPECT_TRUE(pipes_.AtEof());
}

}  // namespace
