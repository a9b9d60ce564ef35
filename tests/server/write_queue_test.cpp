#include "server/write_queue.h"

#include "support/async_test.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::server {
namespace {

// A write of one row numbered `n` that records what the writer did with it;
// `refuse` makes its own work fail after it wrote.
class RecordingWrite final : public QueuedWrite {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<int> announced;
    std::atomic<int> resumed{0};
  };

  RecordingWrite(std::shared_ptr<Pool> pool, int n, bool refuse, Log& log)
      : QueuedWrite(std::move(pool), MutationForm::transaction), n_(n), refuse_(refuse), log_(log) {
    set_resume([this] {
      ++resumes_;
      ++log_.resumed;
    });
  }

  void apply(Connection& conn) override {
    auto done = conn.execute("INSERT INTO marks (n) VALUES (?)", {std::int64_t{n_}});
    if (!done) failure_ = done.error();
    if (refuse_) failure_ = "refused";
  }
  void fail(std::string text) override { failure_ = std::move(text); }
  void fail(std::exception_ptr) override { failure_ = "threw"; }
  bool failed() const override { return failure_.has_value(); }
  void announce() override {
    std::lock_guard lock(log_.mutex);
    log_.announced.push_back(n_);
  }

  int resumes() const { return resumes_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  int n_;
  bool refuse_;
  Log& log_;
  std::optional<std::string> failure_;
  std::atomic<int> resumes_{0};
};

// Writes that gather behind a held writer lock go into one commit: each is
// answered once, the refused one alone is undone, and the others are
// announced in the order they came.
TEST(WriteQueue, AnswersEveryWriteOfAGroupedCommitOnceAndAnnouncesInOrder) {
  tavolin::testing::TempDir dir;
  auto pool = Pool::open(dir / "epos.db").value();
  ASSERT_TRUE(pool->acquire().value()->execute("CREATE TABLE marks (n INTEGER)"));
  AsyncMutex write_lock;
  RecordingWrite::Log log;
  constexpr int kWrites = 10;
  constexpr int kRefused = 4;
  std::vector<std::shared_ptr<RecordingWrite>> writes;
  {
    auto held = write_lock.try_lock();
    ASSERT_TRUE(held);
    for (int n = 0; n < kWrites; ++n) {
      writes.push_back(std::make_shared<RecordingWrite>(pool, n, n == kRefused, log));
      submit_write(&write_lock, writes.back());
    }
    EXPECT_EQ(log.resumed.load(), 0);  // nothing is written while the lock is held
  }
  ASSERT_TRUE(tavolin::testing::eventually([&] { return log.resumed.load() == kWrites; }));

  std::vector<int> expected;
  for (int n = 0; n < kWrites; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(writes[n]->resumes(), 1);
    EXPECT_TRUE(writes[n]->answered());
    if (n == kRefused) {
      EXPECT_EQ(writes[n]->failure(), "refused");
    } else {
      EXPECT_FALSE(writes[n]->failure().has_value()) << *writes[n]->failure();
      expected.push_back(n);
    }
  }
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.announced, expected);
  }
  auto rows = pool->acquire().value()->query("SELECT n FROM marks ORDER BY rowid");
  ASSERT_TRUE(rows) << rows.error();
  std::vector<int> stored;
  for (const Row& row : *rows) stored.push_back(static_cast<int>(row.get_int(0).value()));
  EXPECT_EQ(stored, expected);
}

}  // namespace
}  // namespace tavolin::server
