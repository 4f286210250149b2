#include "prompt/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace cv::prompt {
namespace {

// A pipe whose write end is filled with `data` and closed, so reads see exactly that input.
class PipeInput {
 public:
  explicit PipeInput(const std::string& data) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    writer_ = std::thread([fd = fds[1], data] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  ~PipeInput() {
    writer_.join();
    close(read_fd_);
  }
  [[nodiscard]] int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;  // what successive reads return
  std::string tail;                // what the read that hits the end of input returns
};

// Lines come back in order with their newline; the unterminated remainder comes with
// ErrEndOfInput, also when it is empty.
TEST(InputTest, ReadsLinesInOrder) {
  std::string long_line(3 * Input::kBufferSize + 17, 'x');
  const LineCase cases[] = {
      {"empty", "", {}, ""},
      {"crlf", "abcdef\r\nsecond\n", {"abcdef\r\n", "second\n"}, ""},
      {"no final newline", "one\ntwo", {"one\n"}, "two"},
      {"blank lines", "\n\nx\n", {"\n", "\n", "x\n"}, ""},
      {"longer than the buffer", long_line + "\nnext\n", {long_line + "\n", "next\n"}, ""},
      {"line across refills", std::string(Input::kBufferSize - 1, 'a') + "bc\nz",
       {std::string(Input::kBufferSize - 1, 'a') + "bc\n"}, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeInput pipe(c.input);
    Input in(pipe.fd());
    EXPECT_FALSE(in.IsTerminal());
    std::string line;
    for (const auto& want : c.lines) {
      ASSERT_TRUE(in.ReadLine(&line).ok());
      EXPECT_EQ(line, want);
    }
    base::Status end = in.ReadLine(&line);
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(base::Is(end.error(), ErrEndOfInput));
    EXPECT_EQ(line, c.tail);
  }
}

TEST(InputTest, ReadFailureIsReturned) {
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Input in(fd);
  std::string line = "stale";
  base::Status st = in.ReadLine(&line);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(base::Is(st.error(), ErrEndOfInput));
  EXPECT_EQ(st.error().message(), "read: is a directory");
  EXPECT_EQ(line, "");
  close(fd);
}

}  // namespace
}  // namespace cv::prompt
