// The stories of several processes, run against the stores that serve
// them (SQLite, PostgreSQL), and what only the SQLite or the server store
// has: files named by their libref, a schema shared by every library of a
// database, a URL whose password is never shown.

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "refhost/store/paged/record_page.h"
#include "refhost/store/store_suite.h"

namespace refhost {
namespace {

// What only the SQLite store has: files, other processes, crashes.
using SqliteStoreTest = LibraryFolderTest;

TEST_F(SqliteStoreTest, LibraryIsOneFileNamedByLowerCaseLibref) {
  auto store = NewSqliteCatalogStore(folder_);
  ASSERT_TRUE(store->CreateCatalog("WORK", "CAT").ok());
  struct stat info;
  EXPECT_EQ(stat(DbPath().c_str(), &info), 0);
  EXPECT_EQ(Query("PRAGMA user_version"), 4);
  EXPECT_EQ(Query("PRAGMA application_id"), 0x5655564C);
  EXPECT_TRUE(std::filesystem::exists(DbPath() + "-wal")) << "WAL mode";
  store.reset();

  // A library written by a later version is refused, not misread.
  Query("PRAGMA user_version = 99");
  store = NewSqliteCatalogStore(folder_);
  StoreStatus st = store->FindCatalog("WORK", "CAT");
  EXPECT_EQ(st.code(), StoreStatus::kNotLibrary) << st.ToString();
  EXPECT_NE(st.message().find("newer version"), std::string::npos);
  // A file that is no database at all is refused the same way.
  store.reset();
  std::filesystem::remove(DbPath());
  std::filesystem::remove(DbPath() + "-wal");
  std::filesystem::remove(DbPath() + "-shm");
  FILE* junk = fopen(DbPath().c_str(), "w");
  fputs("not a database, not at all, really not one", junk);
  fclose(junk);
  store = NewSqliteCatalogStore(folder_);
  st = store->FindCatalog("WORK", "CAT");
  EXPECT_EQ(st.code(), StoreStatus::kNotLibrary);
  EXPECT_NE(st.message().find(DbPath()), std::string::npos) << st.message();
}

TEST_P(SharedStoreTest, OldVersionsGoOnceTheirLastReaderCloses) {
  auto store = Make();
  ASSERT_TRUE(
      store
          ->PutEntry("WORK", "CAT", "E", "DATA", "", {{"old1", 0}, {"old2", 0}})
          .ok());
  ASSERT_TRUE(store->PutEntry("WORK", "CAT", "F", "DATA", "", {{"f", 0}}).ok());
  std::unique_ptr<EntryCursor> reader_e, reader_f, abandoned;
  ASSERT_TRUE(store
                  ->OpenEntry("WORK", "CAT", "E", "DATA", OpenIntent::kRead, "",
                              &reader_e)
                  .ok());
  ASSERT_TRUE(store
                  ->OpenEntry("WORK", "CAT", "F", "DATA", OpenIntent::kRead, "",
                              &reader_f)
                  .ok());
  ASSERT_TRUE(
      store->PutEntry("WORK", "CAT", "E", "DATA", "", {{"new", 0}}).ok());
  ASSERT_TRUE(store->DeleteEntry("WORK", "CAT", "F", "DATA").ok());
  ASSERT_TRUE(store
                  ->OpenEntry("WORK", "CAT", "G", "DATA", OpenIntent::kReplace,
                              "", &abandoned)
                  .ok());
  ASSERT_TRUE(abandoned->Write("gone", 4, 0).ok());
  RecordView view;
  ASSERT_TRUE(reader_f->Read(&view).ok());
  EXPECT_EQ(std::string((const char*)view.data, view.length), "f");
  reader_e.reset();
  reader_f.reset();
  abandoned.reset();
  // An idle update whose entry was deleted meanwhile brings it back.
  std::unique_ptr<EntryCursor> idle;
  ASSERT_TRUE(store
                  ->OpenEntry("WORK", "CAT", "E", "DATA", OpenIntent::kUpdate,
                              "", &idle)
                  .ok());
  ASSERT_TRUE(store->DeleteEntry("WORK", "CAT", "E", "DATA").ok());
  ASSERT_TRUE(idle->Commit().ok());
  idle.reset();
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "E", "DATA")->records.size(), 1u);
  store.reset();
  ExpectNothingLeftBehind();
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(Make()->List("WORK", "CAT", &entries).ok());
  EXPECT_EQ(entries.size(), 1u);
}

// A child process writing an entry is killed in the middle; the library
// opens cleanly afterwards with every closed entry intact, and a reader in
// another process never sees the unfinished content.
TEST_P(SharedStoreTest, WriterKilledMidWriteLeavesClosedEntriesIntact) {
  std::vector<StoredRecord> keep, other;
  for (int i = 0; i < 300; ++i) {
    keep.push_back({"keep-" + std::to_string(i), (uint16_t)i});
    other.push_back({std::string(80, (char)('a' + i % 26)), 1});
  }
  {
    auto store = Make();
    ASSERT_TRUE(store->PutEntry("WORK", "CAT", "KEEP", "DATA", "k", keep).ok());
    ASSERT_TRUE(
        store->PutEntry("WORK", "CAT", "OTHER", "DATA", "o", other).ok());
  }
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(kChildDeadline);  // never outlives the test, should it hang
    // Replace KEEP and write a brand-new entry, both left unfinished.
    auto store = Make();
    std::unique_ptr<EntryCursor> a, b;
    if (!store
             ->OpenEntry("WORK", "CAT", "KEEP", "DATA", OpenIntent::kReplace,
                         "", &a)
             .ok() ||
        !store
             ->OpenEntry("WORK", "CAT", "NEW", "DATA", OpenIntent::kReplace, "",
                         &b)
             .ok()) {
      _exit(2);
    }
    std::string record(80, 'x');
    for (int i = 0; i < 70000; ++i) {  // past a batch commit
      if (!a->Write(record.data(), 80, 9).ok() ||
          !b->Write(record.data(), 80, 9).ok()) {
        _exit(3);
      }
    }
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    read(hold[0], &c, 1);  // blocks until killed
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the writer failed before the kill";

  {
    // Meanwhile, another process's view: the last closed content.
    auto reader = Make();
    auto entry = reader->GetEntry("WORK", "CAT", "KEEP", "DATA");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->records, keep);
    EXPECT_FALSE(reader->GetEntry("WORK", "CAT", "NEW", "DATA").has_value());
  }
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  close(ready[0]);
  close(ready[1]);
  close(hold[0]);
  close(hold[1]);

  auto store = Make();
  auto kept = store->GetEntry("WORK", "CAT", "KEEP", "DATA");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->records, keep);
  EXPECT_EQ(kept->info.description, "k");
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "OTHER", "DATA")->records, other);
  EXPECT_FALSE(store->GetEntry("WORK", "CAT", "NEW", "DATA").has_value());
  // The library takes new content as before.
  ASSERT_TRUE(store->PutEntry("WORK", "CAT", "NEW", "DATA", "", keep).ok());
  store.reset();
  ExpectNothingLeftBehind();
}

// Writers of one entry in two processes: the second waits for the first
// to commit, then works on what it committed, so appends and replacements
// land whole, one after the other.
TEST_P(SharedStoreTest, WritersOfOneEntryInTwoProcessesTakeTurns) {
  ASSERT_TRUE(
      Make()->PutEntry("WORK", "CAT", "E", "DATA", "", {{"base", 0}}).ok());
  // first: a child that opens the entry (replacing it or appending), writes
  // half its records, says so on `ready`, waits for `go` and writes the
  // rest; second: a child that appends 100 records once it may.
  auto writer = [&](OpenIntent intent, const std::string& tag, int count,
                    int ready, int go) {
    return Spawn([=, this] {
      auto store = Make();
      std::unique_ptr<EntryCursor> cursor;
      if (!store->OpenEntry("WORK", "CAT", "E", "DATA", intent, "", &cursor)
               .ok() ||
          !cursor->Seek(cursor->record_count()).ok()) {
        return 2;
      }
      for (int i = 0; i < count; ++i) {
        if (i == count / 2 && ready >= 0) {
          char c = 'r';
          if (write(ready, &c, 1) != 1 || read(go, &c, 1) != 1) return 3;
        }
        std::string record = tag + std::to_string(i);
        if (!cursor->Write(record.data(), (uint32_t)record.size(), 0).ok()) {
          return 4;
        }
      }
      return cursor->Commit().ok() ? 0 : 5;
    });
  };
  auto expect = [&](const std::vector<std::string>& prefix) {
    auto entry = Make()->GetEntry("WORK", "CAT", "E", "DATA");
    ASSERT_TRUE(entry.has_value());
    std::vector<std::string> got;
    for (const StoredRecord& r : entry->records) got.push_back(r.bytes);
    EXPECT_EQ(entry->info.record_count, (int64_t)got.size());
    EXPECT_EQ(got, prefix);
  };
  auto numbered = [](const std::string& tag, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(tag + std::to_string(i));
    return out;
  };

  for (OpenIntent first : {OpenIntent::kUpdate, OpenIntent::kReplace}) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::string> before;
    if (auto entry = Make()->GetEntry("WORK", "CAT", "E", "DATA")) {
      for (const StoredRecord& r : entry->records) before.push_back(r.bytes);
    }
    pid_t a = writer(first, "a", 5000, ready[1], go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the first writer failed";
    pid_t b = writer(OpenIntent::kUpdate, "b", 100, -1, -1);
    // The second writer waits in its open while the first holds the entry;
    // meanwhile readers see the content as it was.
    usleep(200 * 1000);
    expect(before);
    ASSERT_EQ(write(go[1], &c, 1), 1);
    EXPECT_EQ(Reap(a), 0);
    EXPECT_EQ(Reap(b), 0);
    std::vector<std::string> after =
        first == OpenIntent::kUpdate ? before : std::vector<std::string>();
    for (const std::string& r : numbered("a", 5000)) after.push_back(r);
    for (const std::string& r : numbered("b", 100)) after.push_back(r);
    expect(after);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  }
  ExpectNothingLeftBehind();
}

// A writer that waits too long gives up with a status that says why; a
// writer whose process dies releases the entry at once.
TEST_P(SharedStoreTest, AWriterGivesUpOnABusyEntryAndADeadWriterFreesIt) {
  ASSERT_TRUE(
      Make()->PutEntry("WORK", "CAT", "E", "DATA", "", {{"kept", 0}}).ok());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = Spawn([&] {
    auto store = Make();
    std::unique_ptr<EntryCursor> cursor;
    if (!store
             ->OpenEntry("WORK", "CAT", "E", "DATA", OpenIntent::kReplace, "",
                         &cursor)
             .ok()) {
      return 2;
    }
    std::string record(80, 'x');
    for (int i = 0; i < 3000; ++i) cursor->Write(record.data(), 80, 0);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) return 3;
    pause();  // until killed
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder failed";

  StoreOptions impatient;
  impatient.lock_timeout_ms = 300;
  // Another process (the test's own) may not write or delete the entry;
  // it may read it.
  auto store = Make(impatient);
  std::unique_ptr<EntryCursor> cursor;
  StoreStatus st = store->OpenEntry("WORK", "CAT", "E", "DATA",
                                    OpenIntent::kUpdate, "", &cursor);
  EXPECT_TRUE(st.IsBusy()) << st.ToString();
  EXPECT_EQ(cursor, nullptr);
  // A library file names the process that holds the entry.
  std::string by = GetParam() == Kind::kSqlite
                       ? "process " + std::to_string(holder)
                       : "another process";
  EXPECT_NE(
      st.message().find("entry WORK.CAT.E.DATA is being written by " + by),
      std::string::npos)
      << st.message();
  EXPECT_NE(st.message().find(Where()), std::string::npos) << st.message();
  if (GetParam() == Kind::kSqlite) {
    // check tells who writes, and finds no fault in it.
    LibraryCheck check;
    ASSERT_TRUE(store->CheckLibrary("WORK", &check).ok());
    EXPECT_TRUE(check.problems.empty());
    EXPECT_EQ(check.notes,
              (std::vector<std::string>{
                  "entry WORK.CAT.E.DATA is being written by " + by}));
  }
  EXPECT_TRUE(store->DeleteEntry("WORK", "CAT", "E", "DATA").IsBusy());
  EXPECT_TRUE(store->DeleteCatalog("WORK", "CAT", true).IsBusy());
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "E", "DATA")->records,
            (std::vector<StoredRecord>{{"kept", 0}}));
  // Other entries are free.
  EXPECT_TRUE(store->PutEntry("WORK", "CAT", "F", "DATA", "", {}).ok());

  kill(holder, SIGKILL);
  EXPECT_EQ(Reap(holder), 128 + SIGKILL);
  AwaitSessionsEnded(1);
  ASSERT_TRUE(store
                  ->OpenEntry("WORK", "CAT", "E", "DATA", OpenIntent::kUpdate,
                              "", &cursor)
                  .ok());
  ASSERT_TRUE(cursor->Seek(1).ok());
  ASSERT_TRUE(cursor->Write("more", 4, 0).ok());
  ASSERT_TRUE(cursor->Commit().ok());
  cursor.reset();
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "E", "DATA")->records,
            (std::vector<StoredRecord>{{"kept", 0}, {"more", 0}}));
  store.reset();
  // The next writer sweeps what the dead one staged.
  ASSERT_TRUE(Make()->CreateLibrary("WORK").ok());
  ExpectNothingLeftBehind();
  close(ready[0]);
  close(ready[1]);
}

// Writers of different entries of one catalog in two processes do not
// wait for each other: both are open at once, and both land whole.
TEST_P(SharedStoreTest, WritersOfDifferentEntriesInTwoProcessesBothLand) {
  ASSERT_TRUE(Make()->CreateCatalog("WORK", "CAT").ok());
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  auto writer = [&](const std::string& name) {
    return Spawn([=, this] {
      auto store = Make();
      std::unique_ptr<EntryCursor> cursor;
      if (!store
               ->OpenEntry("WORK", "CAT", name, "DATA", OpenIntent::kReplace,
                           "", &cursor)
               .ok()) {
        return 2;
      }
      for (int i = 0; i < 20000; ++i) {
        if (i == 10000) {
          char c = 'r';
          if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 3;
        }
        std::string record = name + std::to_string(i);
        if (!cursor->Write(record.data(), (uint32_t)record.size(), 0).ok()) {
          return 4;
        }
      }
      return cursor->Commit().ok() ? 0 : 5;
    });
  };
  pid_t a = writer("A"), b = writer("B");
  char c = 0;
  // Both are half way at once: neither waits for the other.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  EXPECT_EQ(Reap(a), 0);
  EXPECT_EQ(Reap(b), 0);
  auto store = Make();
  for (std::string name : {"A", "B"}) {
    auto entry = store->GetEntry("WORK", "CAT", name, "DATA");
    ASSERT_TRUE(entry.has_value());
    ASSERT_EQ(entry->records.size(), 20000u);
    EXPECT_EQ(entry->records[19999].bytes, name + "19999");
  }
  store.reset();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  ExpectNothingLeftBehind();
}

// A writer that opened its entry inside a batch holds it against other
// processes once the batch is stored, whether the batch was stored by a
// large entry's page or by a flush, and the entries the batch committed
// meanwhile leave no lock behind.
TEST_P(SharedStoreTest, AWriterOfABatchHoldsItsEntryOnceTheBatchIsStored) {
  ASSERT_TRUE(Make()->CreateCatalog("WORK", "CAT").ok());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = Spawn([&] {
    auto store = Make();
    if (!store->BeginBatch().ok()) return 2;
    std::unique_ptr<EntryCursor> large, small;
    if (!store
             ->OpenEntry("WORK", "CAT", "LARGE", "DATA", OpenIntent::kReplace,
                         "", &large)
             .ok()) {
      return 3;
    }
    for (int i = 0; i < 5; ++i) {
      if (!store
               ->PutEntry("WORK", "CAT", "F" + std::to_string(i), "DATA", "",
                          {{"done", 0}})
               .ok()) {
        return 4;
      }
    }
    // Pages of its own: stored, and the batch with them.
    std::string record(80, 'x');
    for (int i = 0; i < 3000; ++i) {
      if (!large->Write(record.data(), 80, 0).ok()) return 5;
    }
    if (!store
             ->OpenEntry("WORK", "CAT", "SMALL", "DATA", OpenIntent::kReplace,
                         "", &small)
             .ok() ||
        !small->Write("y", 1, 0).ok() || !store->FlushBatch().ok()) {
      return 6;
    }
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) return 7;
    pause();  // until killed
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder failed";

  StoreOptions impatient;
  impatient.lock_timeout_ms = 300;
  auto store = Make(impatient);
  for (std::string name : {"LARGE", "SMALL"}) {
    std::unique_ptr<EntryCursor> cursor;
    StoreStatus st = store->OpenEntry("WORK", "CAT", name, "DATA",
                                      OpenIntent::kReplace, "", &cursor);
    EXPECT_TRUE(st.IsBusy()) << name << ": " << st.ToString();
  }
  for (int i = 0; i < 5; ++i) {
    std::string name = "F" + std::to_string(i);
    EXPECT_EQ(store->GetEntry("WORK", "CAT", name, "DATA")->records,
              (std::vector<StoredRecord>{{"done", 0}}));
    EXPECT_TRUE(store->PutEntry("WORK", "CAT", name, "DATA", "", {}).ok())
        << name;
  }
  kill(holder, SIGKILL);
  EXPECT_EQ(Reap(holder), 128 + SIGKILL);
  close(ready[0]);
  close(ready[1]);
  AwaitSessionsEnded(1);
  for (std::string name : {"LARGE", "SMALL"}) {
    EXPECT_TRUE(store->PutEntry("WORK", "CAT", name, "DATA", "", {}).ok())
        << name;
  }
  store.reset();
  // The next writer sweeps what the dead one staged.
  ASSERT_TRUE(Make()->CreateLibrary("WORK").ok());
  ExpectNothingLeftBehind();
}

// In a batch, the store that gathers a commit sees it at once; another
// store sees it once the ledger says it is stored (the SQLite store's
// batch, one transaction, not before). An entry written twice in one
// batch holds the second content.
TEST_P(SharedStoreTest, ABatchIsSeenByItsStoreAtOnceAndByOthersOnceStored) {
  ASSERT_TRUE(
      store().PutEntry("WORK", "CAT", "A", "DATA", "", Recs({"a0"})).ok());
  auto other = Make();
  ASSERT_TRUE(store().BeginBatch().ok());
  EXPECT_TRUE(store().batching());
  int64_t before = store().ledger().count();
  ASSERT_TRUE(
      store().PutEntry("WORK", "CAT", "A", "DATA", "", Recs({"a1"})).ok());
  ASSERT_TRUE(
      store().PutEntry("WORK", "CAT", "B", "DATA", "", Recs({"b1"})).ok());
  int64_t last = store().ledger().count();
  // The SQLite store gathers the commits in one transaction; the server's
  // store sends each without waiting for it, and reads what became of it
  // with its next statement.
  ASSERT_EQ(last, before + 2);
  EXPECT_EQ(store().ledger().FateOf(last), BatchFate::kPending);
  if (GetParam() == Kind::kSqlite) {
    EXPECT_EQ(other->GetEntry("WORK", "CAT", "A", "DATA")->records,
              Recs({"a0"}));
    EXPECT_FALSE(other->GetEntry("WORK", "CAT", "B", "DATA").has_value());
  }
  ASSERT_TRUE(store().FindEntry("WORK", "CAT", "B", "DATA", nullptr).ok());
  EXPECT_EQ(Records("A", "DATA"), Recs({"a1"}));
  EXPECT_EQ(Records("B", "DATA"), Recs({"b1"}));
  // Written again in the same batch, then its catalog listed.
  ASSERT_TRUE(
      store().PutEntry("WORK", "CAT", "A", "DATA", "", Recs({"a2"})).ok());
  std::vector<EntryInfo> listed;
  ASSERT_TRUE(store().List("WORK", "CAT", &listed).ok());
  EXPECT_EQ(listed.size(), 2u);
  ASSERT_TRUE(store().EndBatch().ok());
  EXPECT_FALSE(store().batching());
  for (int64_t c = before + 1; c <= store().ledger().count(); ++c) {
    EXPECT_EQ(store().ledger().FateOf(c), BatchFate::kStored) << c;
  }
  EXPECT_TRUE(store().ledger().last_loss().ok());
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "A", "DATA")->records, Recs({"a2"}));
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "B", "DATA")->records, Recs({"b1"}));
  other.reset();
  ExpectNothingLeftBehind();
}

// A process writing many entries in a batch is killed: what it flushed
// is there, each entry it committed since holds its old content or its
// new one, whole, and a writer of another process writes them at once.
// Meanwhile another process sees each committed entry whole or not at all,
// and the ledger of the batching store says which commits are stored.
TEST_P(SharedStoreTest, ABatchKilledMidWayLeavesEveryEntryWholeOrAsItWas) {
  constexpr int kEntries = 60, kFlushed = 20;
  auto name = [](int i) { return "E" + std::to_string(i); };
  auto old_records = [](int i) {
    return Recs({"old", std::to_string(i).c_str()});
  };
  auto new_records = [](int i) {
    std::vector<StoredRecord> records;
    for (int r = 0; r < 50 + i; ++r) {
      records.push_back(
          {"new " + std::to_string(i) + " " + std::string(size_t(r % 40), 'x'),
           (uint16_t)r});
    }
    return records;
  };
  {
    auto store = Make();
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_TRUE(
          store->PutEntry("WORK", "CAT", name(i), "DATA", "", old_records(i))
              .ok());
    }
  }
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = Spawn([&] {
    auto store = Make();
    if (!store->BeginBatch().ok()) return 2;
    int64_t flushed_count = 0;
    for (int i = 0; i < kEntries; ++i) {
      int64_t before = store->ledger().count();
      if (!store->PutEntry("WORK", "CAT", name(i), "DATA", "", new_records(i))
               .ok()) {
        return 3;
      }
      int64_t commit = store->ledger().count();
      if (commit != before &&
          store->ledger().FateOf(commit) == BatchFate::kLost) {
        return 4;
      }
      if (i + 1 == kFlushed) {
        if (!store->FlushBatch().ok()) return 5;
        flushed_count = store->ledger().count();
        for (int64_t c = 1; c <= flushed_count; ++c) {
          if (store->ledger().FateOf(c) != BatchFate::kStored) return 6;
        }
      }
    }
    // The rest may be pending or stored, never lost.
    for (int64_t c = 1; c <= store->ledger().count(); ++c) {
      if (store->ledger().FateOf(c) == BatchFate::kLost) return 7;
    }
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) return 8;
    read(hold[0], &c, 1);  // blocks until killed
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the batch failed before the kill";
  {
    auto reader = Make();
    for (int i = 0; i < kEntries; ++i) {
      auto entry = reader->GetEntry("WORK", "CAT", name(i), "DATA");
      ASSERT_TRUE(entry.has_value()) << name(i);
      if (i < kFlushed) {
        EXPECT_EQ(entry->records, new_records(i)) << name(i);
      } else {
        EXPECT_TRUE(entry->records == old_records(i) ||
                    entry->records == new_records(i))
            << name(i);
      }
    }
  }
  kill(child, SIGKILL);
  EXPECT_EQ(Reap(child), 128 + SIGKILL);
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
  AwaitSessionsEnded();

  auto store = Make();
  for (int i = 0; i < kEntries; ++i) {
    auto entry = store->GetEntry("WORK", "CAT", name(i), "DATA");
    ASSERT_TRUE(entry.has_value()) << name(i);
    if (i < kFlushed) {
      EXPECT_EQ(entry->records, new_records(i)) << name(i);
    } else {
      EXPECT_TRUE(entry->records == old_records(i) ||
                  entry->records == new_records(i))
          << name(i);
    }
  }
  // No lock of the dead batch holds an entry back.
  StoreOptions quick;
  quick.lock_timeout_ms = 2000;
  auto writer = Make(quick);
  for (int i = kFlushed; i < kEntries; ++i) {
    ASSERT_TRUE(
        writer->PutEntry("WORK", "CAT", name(i), "DATA", "", old_records(i))
            .ok())
        << name(i);
  }
  writer.reset();
  store.reset();
  ExpectNothingLeftBehind();
}

// Two processes each write many entries in batches at once: neither
// gives up on the other, every entry lands whole, and what one batch
// gathered is seen by the other process once it ended.
TEST_P(SharedStoreTest, BatchesOfTwoProcessesBothLand) {
  ASSERT_TRUE(Make()->CreateCatalog("WORK", "CAT").ok());
  constexpr int kEntries = 400;
  auto records = [](const std::string& who, int i) {
    std::vector<StoredRecord> out;
    for (int r = 0; r < 1 + i % 7; ++r) {
      out.push_back({who + std::to_string(i) + "." + std::to_string(r), 0});
    }
    return out;
  };
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  auto batcher = [&](const std::string& who) {
    return Spawn([=, this] {
      auto store = Make();
      char c = 'r';
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 2;
      if (!store->BeginBatch().ok()) return 3;
      for (int i = 0; i < kEntries; ++i) {
        // Both write the shared entries too, taking turns.
        std::string entry = (i % 10 == 0 ? "S" : who) + std::to_string(i);
        if (!store->PutEntry("WORK", "CAT", entry, "DATA", "", records(who, i))
                 .ok()) {
          return 4;
        }
      }
      return store->EndBatch().ok() ? 0 : 5;
    });
  };
  pid_t a = batcher("A"), b = batcher("B");
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  EXPECT_EQ(Reap(a), 0);
  EXPECT_EQ(Reap(b), 0);
  auto store = Make();
  for (int i = 0; i < kEntries; ++i) {
    if (i % 10 == 0) {
      auto entry =
          store->GetEntry("WORK", "CAT", "S" + std::to_string(i), "DATA");
      ASSERT_TRUE(entry.has_value());
      EXPECT_TRUE(entry->records == records("A", i) ||
                  entry->records == records("B", i));
      continue;
    }
    for (std::string who : {"A", "B"}) {
      auto entry =
          store->GetEntry("WORK", "CAT", who + std::to_string(i), "DATA");
      ASSERT_TRUE(entry.has_value()) << who << i;
      EXPECT_EQ(entry->records, records(who, i));
    }
  }
  store.reset();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  ExpectNothingLeftBehind();
}

// What only the server store has: a schema shared by every library of the
// database, and a URL whose password must never be shown.
class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(database_.url().empty()) << database_.error();
  }
  ServerDatabase database_;
};

TEST_F(PostgresStoreTest, SchemaIsVersionedAndAForeignOneRefused) {
  auto store = NewPostgresCatalogStore(database_.url());
  std::vector<std::string> librefs;
  ASSERT_TRUE(store->ListLibraries(&librefs).ok()) << "no schema: none";
  EXPECT_TRUE(librefs.empty());
  EXPECT_EQ(database_.Query("SELECT count(*) FROM pg_namespace WHERE nspname "
                            "= 'vuvorozo'"),
            0)
      << "looking makes nothing";
  ASSERT_TRUE(store->CreateCatalog("WORK", "CAT").ok());
  ASSERT_TRUE(store->CreateCatalog("TEAM", "CAT").ok());
  ASSERT_TRUE(store->ListLibraries(&librefs).ok());
  EXPECT_EQ(librefs, (std::vector<std::string>{"TEAM", "WORK"}));
  EXPECT_EQ(database_.Query("SELECT max(version) FROM vuvorozo.schema_version"),
            3);
  store.reset();

  // A schema of a later version of the program is refused, not misread.
  database_.Query("UPDATE vuvorozo.schema_version SET version = 9 RETURNING 1");
  StoreStatus st =
      NewPostgresCatalogStore(database_.url())->FindLibrary("WORK");
  EXPECT_EQ(st.code(), StoreStatus::kNotLibrary) << st.ToString();
  EXPECT_NE(st.message().find("later version"), std::string::npos);
  // So is a schema of that name that is not this program's.
  database_.Query(
      "DROP SCHEMA vuvorozo CASCADE; CREATE SCHEMA vuvorozo; SELECT 1");
  st = NewPostgresCatalogStore(database_.url())->CreateLibrary("WORK");
  EXPECT_EQ(st.code(), StoreStatus::kNotLibrary) << st.ToString();
}

// The reference host's attributes are kept packed, each naming its entry:
// damaged, or put in another entry's row, they are refused by a look-up,
// a listing and the check, which name the entry, and the entry can still
// be written again or deleted.
TEST_F(PostgresStoreTest, HostAttributesArePackedAndDamageIsNamed) {
  auto store = NewPostgresCatalogStore(database_.url());
  ASSERT_TRUE(store->CreateCatalog("WORK", "CAT").ok());
  auto text = [](int i) {
    return "vuvorozo-file 1\nname=n" + std::to_string(i) +
           ".txt\nmtime=1733800000123456789\nmode=644\nsize=" +
           std::to_string(10 + i) +
           "\nrecords=lines\nnewline=yes\nxxh3=0123456789abcdef\n"
           "ctime=1733800000123456789\ninode=" +
           std::to_string(900 + i);
  };
  auto put = [&](int i) {
    std::unique_ptr<EntryCursor> cursor;
    ASSERT_TRUE(store
                    ->OpenEntry("WORK", "CAT", "N" + std::to_string(i), "DATA",
                                OpenIntent::kReplace, "", &cursor)
                    .ok());
    ASSERT_TRUE(cursor->Write("one", 3, 0).ok());
    cursor->SetHostAttributes(text(i));
    ASSERT_TRUE(cursor->Commit().ok());
  };
  for (int i = 1; i <= 3; ++i) put(i);
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.entries WHERE "
                            "attributes_packed AND octet_length("
                            "host_attributes) < 40"),
            3);
  database_.Query(
      "UPDATE vuvorozo.entries SET host_attributes = "
      "set_byte(host_attributes, 9, 0) WHERE name = 'N1'; UPDATE "
      "vuvorozo.entries SET host_attributes = (SELECT host_attributes FROM "
      "vuvorozo.entries WHERE name = 'N3') WHERE name = 'N2'; SELECT 1");
  store = NewPostgresCatalogStore(database_.url());
  for (const char* name : {"N1", "N2"}) {
    EntryInfo info;
    StoreStatus found = store->FindEntry("WORK", "CAT", name, "DATA", &info);
    EXPECT_EQ(found.code(), StoreStatus::kCorrupt) << found.ToString();
    EXPECT_NE(found.message().find(std::string("CAT.") + name + ".DATA"),
              std::string::npos)
        << found.message();
  }
  std::vector<EntryInfo> listed;
  EXPECT_EQ(store->List("WORK", "CAT", &listed).code(), StoreStatus::kCorrupt);
  LibraryCheck check;
  ASSERT_TRUE(store->CheckLibrary("WORK", &check).ok());
  std::string problems;
  for (const std::string& p : check.problems) problems += p + "\n";
  EXPECT_NE(problems.find("WORK.CAT.N1.DATA"), std::string::npos) << problems;
  EXPECT_NE(problems.find("WORK.CAT.N2.DATA"), std::string::npos) << problems;
  EXPECT_EQ(problems.find("N3"), std::string::npos) << problems;
  auto sound = store->GetEntry("WORK", "CAT", "N3", "DATA");
  ASSERT_TRUE(sound.has_value());
  EXPECT_EQ(sound->info.host_attributes, text(3));

  put(1);
  ASSERT_TRUE(store->DeleteEntry("WORK", "CAT", "N2", "DATA").ok());
  auto again = store->GetEntry("WORK", "CAT", "N1", "DATA");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->info.host_attributes, text(1));
  check = LibraryCheck();
  ASSERT_TRUE(store->CheckLibrary("WORK", &check).ok());
  EXPECT_TRUE(check.problems.empty());
}

// Notes of about 8 KB (below).
std::vector<StoredRecord> Notes(int seed);

// Compact packs each live version's pages once more, harder, and marks it:
// the pages take less, every record reads as written, and a second compact
// packs only what was written since.
TEST_F(PostgresStoreTest, CompactPacksEveryVersionOnce) {
  auto store = NewPostgresCatalogStore(database_.url());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store
                    ->PutEntry("WORK", "CAT", "N" + std::to_string(i), "DATA",
                               "", Notes(i))
                    .ok());
  }
  auto pages = [&] {
    return database_.Query(
        "SELECT sum(octet_length(data)) FROM vuvorozo.pages");
  };
  int64_t before = pages();
  LibraryCompaction compaction;
  ASSERT_TRUE(store->CompactLibrary("WORK", &compaction).ok());
  EXPECT_LT(pages(), before * 95 / 100) << before;
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.versions WHERE "
                            "state = 1 AND packed <> " +
                            std::to_string(kCompactLevel)),
            0);
  for (int i = 0; i < 40; ++i) {
    auto entry =
        store->GetEntry("WORK", "CAT", "N" + std::to_string(i), "DATA");
    ASSERT_TRUE(entry.has_value()) << i;
    EXPECT_EQ(entry->records, Notes(i)) << i;
  }
  int64_t packed = pages();
  ASSERT_TRUE(
      store->PutEntry("WORK", "CAT", "N40", "DATA", "", Notes(40)).ok());
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.versions WHERE "
                            "state = 1 AND packed = 0"),
            1);
  int64_t written = pages() - packed;
  ASSERT_TRUE(store->CompactLibrary("WORK", &compaction).ok());
  EXPECT_LT(pages() - packed, written) << "the new entry's pages packed";
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.versions WHERE "
                            "state = 1 AND packed = 0"),
            0);
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "N40", "DATA")->records, Notes(40));
  LibraryCheck check;
  ASSERT_TRUE(store->CheckLibrary("WORK", &check).ok());
  EXPECT_TRUE(check.problems.empty());
}

// Notes of about 8 KB: lines of a few words, other lines for every seed;
// from seed 100 on, rows of numbers.
std::vector<StoredRecord> Notes(int seed) {
  static const char* const kWords[] = {"meeting", "garden", "invoice",
                                       "monday",  "report", "weather",
                                       "budget",  "the",    "of"};
  std::vector<StoredRecord> out;
  uint32_t state = (uint32_t)seed * 2654435761u + 1;
  for (int i = 0; i < 150; ++i) {
    std::string line = std::to_string(seed) + "-" + std::to_string(i) + ":";
    for (int w = 0; w < 8; ++w) {
      state = state * 1103515245u + 12345u;
      line += seed < 100 ? std::string(" ") + kWords[(state >> 16) % 9]
                         : "," + std::to_string((state >> 8) % 100000);
    }
    out.push_back({line, 0});
  }
  return out;
}

// Entries N0 to N<count - 1> of WORK.CAT hold Notes(0) to Notes(count - 1).
void ExpectNotes(CatalogStore& store, int count) {
  for (int i = 0; i < count; ++i) {
    auto entry = store.GetEntry("WORK", "CAT", "N" + std::to_string(i), "DATA");
    ASSERT_TRUE(entry.has_value()) << i;
    EXPECT_EQ(entry->records, Notes(i)) << i;
  }
}

// A database of the first schema version is brought to the current one by
// its first writer. A catalog's pages are compressed with a dictionary made of
// its text once enough was written, and with another once its text
// changes; pages name theirs and read through it on any connection, and
// check verifies them. A damaged dictionary is named by
// check, and a read of an entry that needs it is refused, never given
// other records.
TEST_F(PostgresStoreTest, ACatalogGetsADictionaryThatEveryReaderFinds) {
  auto store = NewPostgresCatalogStore(database_.url());
  ASSERT_TRUE(store->PutEntry("WORK", "CAT", "N0", "DATA", "", Notes(0)).ok());
  store.reset();
  database_.Query(
      "DROP TABLE vuvorozo.dictionaries; ALTER TABLE vuvorozo.entries DROP "
      "COLUMN attributes_packed; ALTER TABLE vuvorozo.versions DROP COLUMN "
      "packed; DELETE FROM vuvorozo.schema_version WHERE "
      "version >= 2; SELECT 1");
  store = NewPostgresCatalogStore(database_.url());
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "N0", "DATA")->records, Notes(0))
      << "version 1 reads";
  constexpr int kEntries = 200;
  for (int i = 1; i < kEntries; ++i) {
    ASSERT_TRUE(store
                    ->PutEntry("WORK", "CAT", "N" + std::to_string(i), "DATA",
                               "", Notes(i))
                    .ok());
  }
  store.reset();
  EXPECT_EQ(database_.Query("SELECT max(version) FROM vuvorozo.schema_version"),
            3);
  ASSERT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.dictionaries "
                            "WHERE catalog = 'CAT'"),
            2);
  // A frame names a dictionary in the low bits of its fifth byte.
  const std::string named =
      "SELECT count(*) FROM vuvorozo.pages WHERE get_byte(data, 4) & 3 ";
  EXPECT_GT(database_.Query(named + "<> 0"), 30);
  EXPECT_GT(database_.Query(named + "= 0"), 30) << "the first stay as written";

  // Notes written again on another connection are packed with the notes'
  // dictionary, not the catalog's newest (the rows'), once it has seen a
  // window of them.
  store = NewPostgresCatalogStore(database_.url());
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store
                    ->PutEntry("WORK", "CAT", "M" + std::to_string(i), "DATA",
                               "", Notes(i))
                    .ok());
  }
  store.reset();
  // The id a frame names: after its descriptor (and window) byte, in as
  // many bytes as the descriptor's low bits say.
  const std::string id_at =
      "(5 + CASE WHEN get_byte(p.data, 4) & 32 = 0 "
      "THEN 1 ELSE 0 END)";
  const std::string named_by_m =
      "SELECT count(*) FROM vuvorozo.pages p JOIN vuvorozo.entries e ON "
      "e.version_id = p.version_id WHERE e.name LIKE 'M%' AND get_byte(p.data, "
      "4) & 3 = 3 AND get_byte(p.data, " +
      id_at + ") + 256 * get_byte(p.data, " + id_at +
      " + 1) + 65536 * get_byte(p.data, " + id_at +
      " + 2) + 16777216 * get_byte(p.data, " + id_at +
      " + 3) = (SELECT id FROM vuvorozo.dictionaries WHERE catalog = 'CAT' "
      "ORDER BY made LIMIT 1)";
  EXPECT_GE(database_.Query(named_by_m), 40);

  store = NewPostgresCatalogStore(database_.url());
  ExpectNotes(*store, kEntries);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(store->GetEntry("WORK", "CAT", "M" + std::to_string(i), "DATA")
                  ->records,
              Notes(i));
  }
  LibraryCheck check;
  ASSERT_TRUE(store->CheckLibrary("WORK", &check).ok());
  EXPECT_TRUE(check.problems.empty()) << check.problems[0];
  store.reset();

  database_.Query(
      "UPDATE vuvorozo.dictionaries SET data = overlay(data PLACING "
      "'\\x5a5a5a5a'::bytea FROM 2000) RETURNING 1");
  store = NewPostgresCatalogStore(database_.url());
  std::unique_ptr<EntryCursor> cursor;
  StoreStatus read = store->OpenEntry("WORK", "CAT", "N199", "DATA",
                                      OpenIntent::kRead, "", &cursor);
  RecordView view;
  if (read.ok()) read = cursor->Read(&view);
  EXPECT_EQ(read.code(), StoreStatus::kCorrupt) << read.ToString();
  EXPECT_NE(read.message().find("dictionary"), std::string::npos)
      << read.message();
  cursor.reset();
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "N0", "DATA")->records, Notes(0));
  check = LibraryCheck();
  ASSERT_TRUE(store->CheckLibrary("WORK", &check).ok());
  std::string all;
  for (const std::string& p : check.problems) all += p + "\n";
  EXPECT_NE(all.find("(catalog WORK.CAT) is damaged"), std::string::npos)
      << all;
  EXPECT_NE(all.find("WORK.CAT.N199.DATA"), std::string::npos) << all;
  EXPECT_EQ(all.find("WORK.CAT.N0.DATA"), std::string::npos) << all;
}

// One long entry: its full pages are compressed beside the writer, so
// some are on their way when the catalog's text reaches a dictionary. They
// reach the server in the order written, packed with the dictionary from
// then on, and the entry reads as written.
TEST_F(PostgresStoreTest, PagesOnTheirWayWhenADictionaryIsMadeArePackedWithIt) {
  std::vector<StoredRecord> long_entry;
  for (int i = 0; long_entry.size() < 24000; ++i) {
    for (const StoredRecord& record : Notes(i)) long_entry.push_back(record);
  }
  auto store = NewPostgresCatalogStore(database_.url());
  ASSERT_TRUE(
      store->PutEntry("WORK", "CAT", "LONG", "DATA", "", long_entry).ok());
  store.reset();
  ASSERT_GE(database_.Query("SELECT count(*) FROM vuvorozo.dictionaries"), 1);
  int64_t pages = database_.Query("SELECT count(*) FROM vuvorozo.pages");
  ASSERT_GT(pages, 20);
  // A frame names a dictionary in the low bits of its fifth byte. Those
  // before the text a dictionary needs stay as written; every later one
  // names one, in flight or not.
  int64_t plain = database_.Query(
      "SELECT count(*) FROM vuvorozo.pages WHERE get_byte(data, 4) & 3 = 0");
  int64_t last_plain = database_.Query(
      "SELECT coalesce(max(first), -1) FROM vuvorozo.pages WHERE "
      "get_byte(data, 4) & 3 = 0");
  int64_t first_named = database_.Query(
      "SELECT min(first) FROM vuvorozo.pages WHERE get_byte(data, 4) & 3 <> "
      "0");
  EXPECT_GT(plain, 0);
  EXPECT_LT(last_plain, first_named) << "no plain page after a named one";
  // The last plain page is the one whose text made the dictionary: those
  // on their way then were packed again with it.
  size_t before_last = 0;
  for (int64_t r = 0; r < last_plain; ++r) {
    before_last += long_entry[(size_t)r].bytes.size();
  }
  EXPECT_LT(before_last, kDictionaryTrainBytes);
  EXPECT_GT(pages - plain, pages / 3);
  store = NewPostgresCatalogStore(database_.url());
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "LONG", "DATA")->records,
            long_entry);
  LibraryCheck check;
  ASSERT_TRUE(store->CheckLibrary("WORK", &check).ok());
  EXPECT_TRUE(check.problems.empty()) << check.problems[0];
}

// A catalog written a little at a time by many connections never has
// enough text on one of them for a dictionary; compact (bringing a
// database of the first schema version to the second) makes it one from
// its pages and packs them with it, leaves a catalog too small for one as
// it is, and changes nothing when run again.
TEST_F(PostgresStoreTest,
       CompactGivesACatalogWrittenByManyConnectionsADictionary) {
  constexpr int kEntries = 100;  // notes of words, packed: about 190 KB
  for (int i = 0; i < kEntries; ++i) {
    auto store = NewPostgresCatalogStore(database_.url());
    ASSERT_TRUE(store
                    ->PutEntry("WORK", "CAT", "N" + std::to_string(i), "DATA",
                               "", Notes(i))
                    .ok());
  }
  // And one entry of many pages.
  std::vector<StoredRecord> big;
  for (int i = 0; i < 40; ++i) {
    for (const StoredRecord& record : Notes(i)) big.push_back(record);
  }
  auto store = NewPostgresCatalogStore(database_.url());
  ASSERT_TRUE(store->PutEntry("WORK", "CAT", "BIG", "DATA", "", big).ok());
  ASSERT_TRUE(store->PutEntry("WORK", "FEW", "N0", "DATA", "", Notes(0)).ok());
  ASSERT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.dictionaries"), 0);
  ASSERT_GT(database_.Query("SELECT count(*) FROM vuvorozo.pages WHERE first "
                            "> 0"),
            2);
  // As a database of the first schema version, which compact brings to
  // the current one.
  store.reset();
  database_.Query(
      "DROP TABLE vuvorozo.dictionaries; ALTER TABLE vuvorozo.entries DROP "
      "COLUMN attributes_packed; ALTER TABLE vuvorozo.versions DROP COLUMN "
      "packed; DELETE FROM vuvorozo.schema_version WHERE "
      "version >= 2; SELECT 1");
  store = NewPostgresCatalogStore(database_.url());

  LibraryCompaction compaction;
  ASSERT_TRUE(store->CompactLibrary("WORK", &compaction).ok());
  EXPECT_EQ(database_.Query("SELECT max(version) FROM vuvorozo.schema_version"),
            3);
  EXPECT_LT(compaction.bytes_after, compaction.bytes_before * 97 / 100)
      << compaction.bytes_before;
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.dictionaries WHERE "
                            "catalog = 'CAT'"),
            1);
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.dictionaries"), 1)
      << "none for the catalog too small for one";
  // A frame names a dictionary in the low bits of its fifth byte.
  EXPECT_EQ(database_.Query(
                "SELECT count(*) FROM vuvorozo.pages p JOIN vuvorozo.entries e "
                "ON e.version_id = p.version_id JOIN vuvorozo.catalogs c ON "
                "c.id = e.catalog_id WHERE c.name = 'CAT' AND get_byte(p.data, "
                "4) & 3 = 0"),
            0);
  store.reset();

  store = NewPostgresCatalogStore(database_.url());
  ExpectNotes(*store, kEntries);
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "BIG", "DATA")->records, big);
  EXPECT_EQ(store->GetEntry("WORK", "FEW", "N0", "DATA")->records, Notes(0));
  LibraryCheck check;
  ASSERT_TRUE(store->CheckLibrary("WORK", &check).ok());
  EXPECT_TRUE(check.problems.empty()) << check.problems[0];

  LibraryCompaction again;
  ASSERT_TRUE(store->CompactLibrary("WORK", &again).ok());
  EXPECT_EQ(again.bytes_after, compaction.bytes_after);
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.dictionaries"), 1);
}

// Records enough for several full pages, each naming its number.
std::vector<StoredRecord> ManyPages(const std::string& tag) {
  std::vector<StoredRecord> records;
  for (int r = 0; r < 4000; ++r) {
    records.push_back({tag + " " + std::to_string(r) + std::string(60, 'p'),
                       (uint16_t)(r % 3)});
  }
  return records;
}

// In a batch the server store sends each commit without waiting for it.
// One the server refuses is lost, the ledger says so with the server's
// reason, the entry keeps what it held, and its writer's locks go: another
// writer has the entry at once. The commits around it are stored.
TEST_F(PostgresStoreTest, ABatchSaysWhichCommitsTheServerRefused) {
  auto store = NewPostgresCatalogStore(database_.url());
  ASSERT_TRUE(
      store->PutEntry("WORK", "CAT", "B", "DATA", "", Recs({"b0"})).ok());
  database_.AddTrigger("refuse", "INSERT OR UPDATE", "vuvorozo.entries",
                       "IF NEW.name = 'B'::bytea THEN RAISE EXCEPTION "
                       "'refused for the test'; END IF;");
  ASSERT_TRUE(store->BeginBatch().ok());
  int64_t before = store->ledger().count();
  for (const char* name : {"A", "B", "C", "D"}) {
    std::vector<StoredRecord> records =
        std::string(name) == "C" ? ManyPages("c") : Recs({name});
    EXPECT_TRUE(store->PutEntry("WORK", "CAT", name, "DATA", "", records).ok())
        << name << ": sent, not yet refused";
  }
  ASSERT_EQ(store->ledger().count(), before + 4);
  StoreStatus ended = store->EndBatch();
  EXPECT_FALSE(ended.ok());
  EXPECT_NE(ended.message().find("refused for the test"), std::string::npos)
      << ended.ToString();
  const BatchLedger& ledger = store->ledger();
  EXPECT_EQ(ledger.FateOf(before + 1), BatchFate::kStored);
  EXPECT_EQ(ledger.FateOf(before + 2), BatchFate::kLost);
  EXPECT_EQ(ledger.FateOf(before + 3), BatchFate::kStored);
  EXPECT_EQ(ledger.FateOf(before + 4), BatchFate::kStored);
  EXPECT_NE(ledger.last_loss().message().find("refused for the test"),
            std::string::npos);
  database_.DropTrigger("refuse", "vuvorozo.entries");

  auto other = NewPostgresCatalogStore(database_.url(),
                                       StoreOptions{.lock_timeout_ms = 300});
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "B", "DATA")->records, Recs({"b0"}));
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "A", "DATA")->records, Recs({"A"}));
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "C", "DATA")->records,
            ManyPages("c"));
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "D", "DATA")->records, Recs({"D"}));
  StoreStatus taken =
      other->PutEntry("WORK", "CAT", "B", "DATA", "", Recs({"b2"}));
  EXPECT_TRUE(taken.ok()) << "the refused writer's lock is gone: "
                          << taken.ToString();
  // The store goes on after the loss, in a batch and out of one.
  ASSERT_TRUE(store->BeginBatch().ok());
  EXPECT_TRUE(
      store->PutEntry("WORK", "CAT", "E", "DATA", "", Recs({"e"})).ok());
  EXPECT_TRUE(store->EndBatch().ok());
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "E", "DATA")->records, Recs({"e"}));
}

// A writer's full pages go to the server while it goes on writing. A page
// the server refuses breaks the entry: its commit fails with the server's
// reason (in a batch too, never as a commit that seems stored), the entry
// keeps what it held, and what was stored of it is removed later.
TEST_F(PostgresStoreTest, APageTheServerRefusedFailsItsCommit) {
  auto store = NewPostgresCatalogStore(database_.url());
  ASSERT_TRUE(
      store->PutEntry("WORK", "CAT", "P", "DATA", "", Recs({"p0"})).ok());
  database_.Query("CREATE TABLE public.refuse_pages (n int); SELECT 1");
  database_.AddTrigger("refuse_page", "INSERT", "vuvorozo.pages",
                       "IF NEW.first > 0 AND EXISTS (SELECT 1 FROM "
                       "public.refuse_pages) THEN RAISE EXCEPTION 'page "
                       "refused for the test'; END IF;");
  database_.Query("INSERT INTO public.refuse_pages VALUES (1) RETURNING 1");
  for (bool batch : {false, true}) {
    if (batch) {
      ASSERT_TRUE(store->BeginBatch().ok());
    }
    int64_t before = store->ledger().count();
    StoreStatus put =
        store->PutEntry("WORK", "CAT", "P", "DATA", "", ManyPages("new"));
    EXPECT_FALSE(put.ok()) << batch;
    EXPECT_NE(put.message().find("page refused for the test"),
              std::string::npos)
        << put.ToString();
    EXPECT_EQ(store->ledger().count(), before) << "nothing was gathered";
    if (batch) {
      EXPECT_TRUE(store->EndBatch().ok());
    }
    EXPECT_EQ(store->GetEntry("WORK", "CAT", "P", "DATA")->records,
              Recs({"p0"}));
  }
  database_.Query("DELETE FROM public.refuse_pages RETURNING 1");
  ASSERT_TRUE(
      store->PutEntry("WORK", "CAT", "P", "DATA", "", ManyPages("later")).ok());
  EXPECT_EQ(store->GetEntry("WORK", "CAT", "P", "DATA")->records,
            ManyPages("later"));
  store.reset();
  ASSERT_TRUE(database_.AwaitSessions(0));
  LibraryCompaction compaction;
  ASSERT_TRUE(NewPostgresCatalogStore(database_.url())
                  ->CompactLibrary("WORK", &compaction)
                  .ok());
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.versions WHERE "
                            "state <> 1"),
            0);
  EXPECT_EQ(database_.Query("SELECT count(*) FROM vuvorozo.pages p WHERE NOT "
                            "EXISTS (SELECT 1 FROM vuvorozo.entries e WHERE "
                            "e.version_id = p.version_id)"),
            0);
}

// The connection ends while a commit is on its way: the commits whose
// results were read are stored, the one cut off is lost in the ledger and
// its entry holds what it held, and the store connects again for the next
// change.
TEST_F(PostgresStoreTest, ACommitOnALostConnectionIsLostAndTheStoreGoesOn) {
  auto store = NewPostgresCatalogStore(database_.url());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store
                    ->PutEntry("WORK", "CAT", "X" + std::to_string(i), "DATA",
                               "", Recs({"old"}))
                    .ok());
  }
  // The last commit takes long enough on the server to be cut off.
  database_.AddTrigger(
      "slow", "UPDATE", "vuvorozo.entries",
      "IF NEW.name = 'X2'::bytea THEN PERFORM pg_sleep(30); END IF;");
  ASSERT_TRUE(store->BeginBatch().ok());
  int64_t before = store->ledger().count();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store
                    ->PutEntry("WORK", "CAT", "X" + std::to_string(i), "DATA",
                               "", ManyPages("x" + std::to_string(i)))
                    .ok());
  }
  EXPECT_EQ(store->ledger().FateOf(before + 3), BatchFate::kPending);
  EXPECT_EQ(database_.Query("SELECT count(pg_terminate_backend(pid)) FROM "
                            "pg_stat_activity WHERE datname = "
                            "current_database() AND pid <> pg_backend_pid()"),
            1);
  StoreStatus ended = store->EndBatch();
  EXPECT_FALSE(ended.ok());
  EXPECT_EQ(store->ledger().FateOf(before + 1), BatchFate::kStored);
  EXPECT_EQ(store->ledger().FateOf(before + 2), BatchFate::kStored);
  EXPECT_EQ(store->ledger().FateOf(before + 3), BatchFate::kLost);
  database_.DropTrigger("slow", "vuvorozo.entries");
  auto other = NewPostgresCatalogStore(database_.url());
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "X1", "DATA")->records,
            ManyPages("x1"));
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "X2", "DATA")->records,
            Recs({"old"}));
  StoreStatus again =
      store->PutEntry("WORK", "CAT", "X2", "DATA", "", Recs({"again"}));
  EXPECT_TRUE(again.ok()) << again.ToString();
  EXPECT_EQ(other->GetEntry("WORK", "CAT", "X2", "DATA")->records,
            Recs({"again"}));
}

TEST_F(PostgresStoreTest, PasswordsAreMaskedWhereverAUrlIsQuoted) {
  EXPECT_EQ(MaskPassword("postgresql://ann:secret@db.example/lib"),
            "postgresql://ann:***@db.example/lib");
  EXPECT_EQ(MaskPassword("postgres://ann@db/lib?sslmode=require&password=x%40y"
                         "&connect_timeout=3"),
            "postgres://ann@db/lib?sslmode=require&password=***"
            "&connect_timeout=3");
  EXPECT_EQ(MaskPassword("failed: host=db password='a b' user=ann"),
            "failed: host=db password=*** user=ann");
  EXPECT_EQ(MaskPassword("postgresql://ann@db/lib"), "postgresql://ann@db/lib");
  EXPECT_TRUE(IsServerStoreUrl("postgresql:///lib?host=/tmp"));
  EXPECT_FALSE(IsServerStoreUrl("./vuvorozo-data"));
  // A store's failure quotes its URL masked, even when the server is gone.
  auto store = NewPostgresCatalogStore(
      "postgresql://ann:Sesame@/none?host=/nonexistent");
  StoreStatus st = store->CreateLibrary("WORK");
  EXPECT_EQ(st.code(), StoreStatus::kIoError);
  EXPECT_EQ(st.message().find("Sesame"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("ann:***@"), std::string::npos) << st.message();
}

INSTANTIATE_TEST_SUITE_P(Stores, SharedStoreTest,
                         ::testing::Values(Kind::kSqlite, Kind::kPostgres),
                         KindName);

}  // namespace
}  // namespace refhost
