#include "sftpserver/root_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/temp_dir.h"
#include "sftp/request_server.h"
#include "sftp/test_client.h"
#include "store/store.h"

namespace lanternwick::sftpserver {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using sftp::Request;
using sftptest::Reply;

constexpr const char* kUser = "alice";
constexpr const char* kRemote = "127.0.0.1:50022";

// A user folder "root" beside a folder "outside" that must stay out of
// reach, with links planted inside: "in" stays inside, "out", "abs" and
// "outfile" lead out.
class RootFSTest : public testing::Test {
 protected:
  void SetUp() override {
    base = tmp.Path();
    root = base / "root";
    outside = base / "outside";
    ASSERT_TRUE(platform::MakeDirs(root / "sub"));
    ASSERT_TRUE(platform::MakeDirs(outside));
    ASSERT_TRUE(platform::WriteFile(outside / "secret.txt", "secret"));
    ASSERT_TRUE(platform::WriteFile(root / "file.txt", "hello"));
    ASSERT_TRUE(platform::WriteFile(root / "sub" / "inner.txt", "inner"));
    fs::create_directory_symlink("sub", root / "in");
    fs::create_directory_symlink("../outside", root / "out");
    fs::create_directory_symlink(outside, root / "abs");
    fs::create_symlink(outside / "secret.txt", root / "outfile");
    auto opened = store::Store::Open(base / "state" / "state.json");
    ASSERT_TRUE(opened) << opened.error().message;
    st = std::move(opened->store);
  }

  rootFS FS(bool readOnly = false) { return rootFS(root.string(), kUser, kRemote, readOnly, st.get()); }
  static Request Req(const char* method, std::string path, std::string target = {}) {
    Request r;
    r.method = method;
    r.filepath = std::move(path);
    r.target = std::move(target);
    return r;
  }
  std::string Read(const fs::path& p) {
    auto r = platform::ReadFile(p);
    return r ? *r : "<" + r.error().message + ">";
  }
  // Every audit row since the last call, oldest first, as "Action Path Result".
  std::vector<std::string> Audit() {
    auto events = st->Events(0);
    std::vector<std::string> out;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      EXPECT_EQ(it->Username, kUser);
      EXPECT_EQ(it->Remote, kRemote);
      out.push_back(it->Action + " " + it->Path + " " + it->Result);
    }
    std::vector<std::string> fresh(out.begin() + static_cast<std::ptrdiff_t>(seen), out.end());
    seen = out.size();
    return fresh;
  }
  // The outside folder exactly as it started.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(Read(outside / "secret.txt"), "secret");
    auto entries = platform::ListDir(outside);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
  }

  testing_util::TempDir tmp;
  fs::path base, root, outside;
  std::unique_ptr<store::Store> st;
  std::size_t seen = 0;
};

TEST_F(RootFSTest, ResolveStaysBeneathTheFolder) {
  rootFS r = FS();
  const std::string R = root.string();
  const std::pair<std::string, std::string> cases[] = {
      {"/a", R + "/a"},
      {"", R},
      {"/", R},
      {"..", R},
      {"/../../x", R + "/x"},
      {"a\\b", R + "/a/b"},
      {"..\\..\\etc\\passwd", R + "/etc/passwd"},
      {"/a/../../b", R + "/b"},
      {"//a//./b/", R + "/a/b"},
      {"/etc/passwd", R + "/etc/passwd"},
      {"a\0b"s, R + "/a\0b"s},  // left for the confined folder to refuse
  };
  for (const auto& [in, want] : cases) {
    auto got = r.resolve(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST_F(RootFSTest, ReadsStayInside) {
  rootFS r = FS();
  struct Case {
    std::string path;
    const char* content;  // nullptr: refused
    const char* audit;    // the result column
  };
  const Case cases[] = {
      {"/file.txt", "hello", "ok"},
      {"/../../file.txt", "hello", "ok"},
      {"/sub\\inner.txt", "inner", "ok"},
      {"/in/inner.txt", "inner", "ok"},
      {"/out/secret.txt", nullptr, "open out/secret.txt: path escapes from the folder"},
      {"/abs/secret.txt", nullptr, "open abs/secret.txt: path escapes from the folder"},
      {"/outfile", nullptr, "open outfile: path escapes from the folder"},
      {"/../outside/secret.txt", nullptr, "open outside/secret.txt: no such file or directory"},
      {"/missing", nullptr, "open missing: no such file or directory"},
      {"/a\0b"s, nullptr, "open a\\0b: invalid argument"},
  };
  for (const Case& c : cases) {
    auto f = r.Fileread(Req("Get", c.path));
    EXPECT_EQ(f.has_value(), c.content != nullptr) << c.path;
    if (f && c.content) {
      std::string buf(64, '\0');
      auto n = (*f)->ReadAt(buf, 0);
      ASSERT_TRUE(n);
      EXPECT_EQ(buf.substr(0, *n), c.content);
    }
    if (!f) { EXPECT_EQ(f.error().message, c.audit) << c.path; }
    EXPECT_EQ(Audit(), std::vector<std::string>{"read " + c.path + " " + c.audit}) << c.path;
  }
  ExpectOutsideUntouched();
}

TEST_F(RootFSTest, WritesStayInside) {
  rootFS r = FS();
  Request put = Req("Put", "/new/dir/file");
  put.pflags = sftp::kFxfWrite | sftp::kFxfCreat | sftp::kFxfTrunc;
  auto f = r.Filewrite(put);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE((*f)->WriteAt("data", 0));
  EXPECT_EQ(Read(root / "new/dir/file"), "data");
  EXPECT_EQ(fs::status(root / "new").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "new/dir").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "new/dir/file").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Audit(), std::vector<std::string>{"write /new/dir/file ok"});

  // Through a link that leads out: the file itself is refused (and audited);
  // a parent folder that leads out is refused before the open (not audited).
  put.filepath = "/outfile";
  auto bad = r.Filewrite(put);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "open outfile: path escapes from the folder");
  EXPECT_EQ(Audit(), std::vector<std::string>{"write /outfile open outfile: path escapes from the folder"});
  for (const char* p : {"/out/new.txt", "/abs/new.txt", "/out/deeper/new.txt"}) {
    put.filepath = p;
    EXPECT_FALSE(r.Filewrite(put)) << p;
    EXPECT_TRUE(Audit().empty()) << p;
  }
  ExpectOutsideUntouched();
}

TEST_F(RootFSTest, Commands) {
  rootFS r = FS();
  ASSERT_TRUE(platform::MakeDirs(root / "full"));
  ASSERT_TRUE(platform::WriteFile(root / "full/x", "x"));
  ASSERT_TRUE(platform::MakeDirs(root / "empty"));
  ASSERT_TRUE(platform::WriteFile(root / "other.txt", "other"));
  struct Case {
    Request req;
    const char* result;  // "ok" or the error text
  };
  const Case cases[] = {
      {Req("Mkdir", "/sub"), "ok"},
      {Req("Mkdir", "/a/b/c"), "ok"},
      {Req("Mkdir", "/"), "ok"},
      {Req("Mkdir", "/file.txt"), "mkdir file.txt: not a directory"},
      {Req("Mkdir", "/out/made"), "stat out: path escapes from the folder"},
      {Req("Rmdir", "/other.txt"), "ok"},
      {Req("Remove", "/empty"), "ok"},
      {Req("Remove", "/full"), "remove full: directory not empty"},
      {Req("Remove", "/out"), "ok"},  // the link, not where it leads
      {Req("Remove", "/abs/secret.txt"), "remove abs: path escapes from the folder"},
      {Req("Remove", "/missing"), "remove missing: no such file or directory"},
      {Req("Rename", "/file.txt", "/sub/inner.txt"), "ok"},
      {Req("Rename", "/sub/inner.txt", "/abs/stolen.txt"),
       "rename sub/inner.txt abs/stolen.txt: path escapes from the folder"},
      {Req("Rename", "/outfile", "/../../linked"), "ok"},
      {Req("Setstat", "/sub"), "ok"},
      {Req("Symlink", "../outside", "/ln"), "permission denied"},
      {Req("Link", "/sub/inner.txt", "/hard"), "unsupported command: Link"},
      {Req("Bogus", "/x"), "unsupported command: Bogus"},
  };
  for (const Case& c : cases) {
    auto done = r.Filecmd(c.req);
    EXPECT_EQ(done ? "ok" : done.error().message, c.result) << c.req.method << " " << c.req.filepath;
    EXPECT_EQ(Audit(), std::vector<std::string>{c.req.method + " " + c.req.filepath + " " + c.result});
  }
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_EQ(fs::status(root / "a/b").permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(root / "other.txt"));
  EXPECT_FALSE(fs::exists(root / "empty"));
  EXPECT_EQ(Read(root / "full/x"), "x");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "out")));
  EXPECT_EQ(Read(root / "sub/inner.txt"), "hello");  // replaced
  EXPECT_FALSE(fs::exists(root / "file.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "ln")));
  EXPECT_FALSE(fs::exists(root / "hard"));
  ExpectOutsideUntouched();
}

TEST_F(RootFSTest, SetstatSize) {
  rootFS r = FS();
  Request s = Req("Setstat", "/file.txt");
  s.attrs.flags = sftp::kAttrSize | sftp::kAttrPermissions | sftp::kAttrAcModTime;
  s.attrs.permissions = 0777;
  s.attrs.size = 2;
  ASSERT_TRUE(r.Filecmd(s));
  EXPECT_EQ(Read(root / "file.txt"), "he");
  s.attrs.size = 4;
  ASSERT_TRUE(r.Filecmd(s));
  EXPECT_EQ(Read(root / "file.txt"), "he\0\0"s);
  // Permissions and times are accepted and ignored.
  EXPECT_EQ(fs::status(root / "file.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  s.filepath = "/outfile";
  auto refused = r.Filecmd(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "open outfile: path escapes from the folder");
  s.filepath = "/sub";
  EXPECT_FALSE(r.Filecmd(s));
  EXPECT_EQ(Audit(), (std::vector<std::string>{"Setstat /file.txt ok", "Setstat /file.txt ok",
                                               "Setstat /outfile open outfile: path escapes from the folder",
                                               "Setstat /sub open sub: is a directory"}));
  ExpectOutsideUntouched();
}

TEST_F(RootFSTest, ReadOnlyMayOnlyReadListAndStat) {
  rootFS r = FS(true);
  auto f = r.Fileread(Req("Get", "/file.txt"));
  EXPECT_TRUE(f);
  EXPECT_TRUE(r.Filelist(Req("List", "/")));
  EXPECT_TRUE(r.Filelist(Req("Stat", "/file.txt")));
  Request put = Req("Put", "/file.txt");
  put.pflags = sftp::kFxfWrite | sftp::kFxfCreat | sftp::kFxfTrunc;
  auto w = r.Filewrite(put);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "permission denied");
  EXPECT_EQ(w.error().sysErrno, 0);  // our refusal: status 4, not 3
  std::vector<std::string> want = {"read /file.txt ok", "write /file.txt read-only"};
  for (const char* m : {"Mkdir", "Rmdir", "Remove", "Rename", "Setstat", "Symlink", "Link"}) {
    auto done = r.Filecmd(Req(m, "/file.txt", "/x"));
    ASSERT_FALSE(done) << m;
    EXPECT_EQ(done.error().message, "permission denied") << m;
    want.push_back(std::string(m) + " /file.txt read-only");
  }
  EXPECT_EQ(Audit(), want);
  EXPECT_EQ(Read(root / "file.txt"), "hello");
  EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(RootFSTest, ListingsAndStatsAreNotAudited) {
  rootFS r = FS();
  auto l = r.Filelist(Req("List", "/"));
  ASSERT_TRUE(l);
  std::vector<platform::FileInfo> buf(20);
  auto page = (*l)->ListAt(buf, 0);
  EXPECT_EQ(page.count, 6u);  // file.txt sub in out abs outfile
  EXPECT_TRUE(page.end);
  auto st1 = r.Filelist(Req("Stat", "/in"));  // follows a link that stays inside
  ASSERT_TRUE(st1);
  platform::FileInfo fi;
  ASSERT_EQ((*st1)->ListAt(std::span(&fi, 1), 0).count, 1u);
  EXPECT_TRUE(fi.isDir);
  EXPECT_EQ(fi.name, "in");
  struct Case {
    const char* method;
    const char* path;
    const char* error;
  };
  const Case refused[] = {
      {"List", "/out", "open out: path escapes from the folder"},
      {"List", "/abs", "open abs: path escapes from the folder"},
      {"Stat", "/outfile", "stat outfile: path escapes from the folder"},
      {"Lstat", "/missing", "stat missing: no such file or directory"},
      {"Readlink", "/in", "unsupported list method: Readlink"},
  };
  for (const Case& c : refused) {
    auto got = r.Filelist(Req(c.method, c.path));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.error);
  }
  EXPECT_TRUE(Audit().empty());
}

TEST_F(RootFSTest, MissingUserFolder) {
  rootFS r((base / "nobody").string(), kUser, kRemote, false, st.get());
  auto f = r.Fileread(Req("Get", "/x"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().sysErrno, ENOENT);
  EXPECT_EQ(sftp::sftpStatus(f.error()), sftp::kStatusNoSuchFile);
  EXPECT_FALSE(r.Filelist(Req("List", "/")));
  EXPECT_TRUE(Audit().empty());  // the folder could not be opened: nothing happened
}

TEST_F(RootFSTest, NoAuditWithoutAStore) {
  rootFS r(root.string(), kUser, kRemote, false, nullptr);
  EXPECT_TRUE(r.Fileread(Req("Get", "/file.txt")));
  EXPECT_TRUE(r.Filecmd(Req("Mkdir", "/d")));
  EXPECT_TRUE(Audit().empty());
}

// The request server over rootFS, driven by packets.
class RootFSWireTest : public RootFSTest {
 protected:
  void SetUp() override {
    RootFSTest::SetUp();
    fsys = std::make_unique<rootFS>(root.string(), kUser, kRemote, false, st.get());
    c = std::make_unique<sftptest::Client>(*fsys);
    ASSERT_EQ(c->Init().version, 3u);
  }
  // Opens path with pflags, writes data at offset, closes; the open's reply.
  Reply PutAt(const char* path, std::uint32_t pflags, std::string_view data, std::uint64_t off = 0) {
    Reply h = c->Open(path, pflags);
    if (h.type != sftp::kFxpHandle) return h;
    EXPECT_EQ(c->Write(h.handle, off, data).code, sftp::kStatusOk);
    EXPECT_EQ(c->Close(h.handle).code, sftp::kStatusOk);
    return h;
  }
  std::unique_ptr<rootFS> fsys;
  std::unique_ptr<sftptest::Client> c;
};

TEST_F(RootFSWireTest, OpenFlagsAreHonoured) {
  using namespace sftp;
  struct Case {
    const char* name;
    std::uint32_t pflags;
    const char* data;
    std::uint64_t offset;
    std::uint32_t status;  // of the open; 0: opened
    const char* after;     // file.txt afterwards
  };
  const Case cases[] = {
      {"upload_truncates", kFxfWrite | kFxfCreat | kFxfTrunc, "new", 0, 0, "new"},
      {"no_truncate_writes_in_place", kFxfWrite | kFxfCreat, "J", 0, 0, "Jello"},
      {"resume_from_the_old_end", kFxfWrite, " world", 5, 0, "hello world"},
      {"append_writes_at_the_end", kFxfWrite | kFxfAppend | kFxfCreat, "!", 0, 0, "hello!"},
      {"exclusive_on_existing", kFxfWrite | kFxfCreat | kFxfExcl, "x", 0, kStatusFailure, "hello"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(platform::WriteFile(root / "file.txt", "hello"));
    Reply r = PutAt("/file.txt", k.pflags, k.data, k.offset);
    if (k.status == 0) {
      EXPECT_EQ(r.type, kFxpHandle) << k.name << ": " << r.msg;
    } else {
      EXPECT_EQ(r.code, k.status) << k.name;
    }
    EXPECT_EQ(Read(root / "file.txt"), k.after) << k.name;
  }
  EXPECT_EQ(Audit().back(), "write /file.txt open file.txt: file exists");

  // Exclusive create of a new name makes it, 0600.
  EXPECT_EQ(PutAt("/fresh", kFxfWrite | kFxfCreat | kFxfExcl, "f").type, kFxpHandle);
  EXPECT_EQ(Read(root / "fresh"), "f");
  EXPECT_EQ(fs::status(root / "fresh").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Without the create flag a missing file stays missing, and so do its folders.
  Reply miss = c->Open("/nodir/missing", kFxfWrite);
  EXPECT_EQ(miss.code, kStatusNoSuchFile) << miss.msg;
  EXPECT_FALSE(fs::exists(root / "nodir"));

  // Read and write: reads see the file, writes land in place.
  Reply rw = c->Open("/file.txt", kFxfRead | kFxfWrite);
  ASSERT_EQ(rw.type, kFxpHandle);
  EXPECT_EQ(c->Read(rw.handle, 0, 100).data, "hello");
  EXPECT_EQ(c->Write(rw.handle, 4, "O!").code, kStatusOk);
  EXPECT_EQ(c->Read(rw.handle, 0, 100).data, "hellO!");
  EXPECT_EQ(c->Read(rw.handle, 6, 100).code, kStatusEOF);
  EXPECT_EQ(c->Close(rw.handle).code, kStatusOk);
}

TEST_F(RootFSWireTest, SetstatSizeOverTheWire) {
  using namespace sftp;
  // scp's in-place copy: write without truncate, then set the size.
  ASSERT_TRUE(platform::WriteFile(root / "file.txt", "a much longer old file"));
  Reply h = c->Open("/file.txt", kFxfWrite | kFxfCreat);
  ASSERT_EQ(h.type, kFxpHandle);
  EXPECT_EQ(c->Write(h.handle, 0, "short").code, kStatusOk);
  Attrs a;
  a.flags = kAttrSize;
  a.size = 5;
  EXPECT_EQ(c->Fsetstat(h.handle, a).code, kStatusOk);
  EXPECT_EQ(c->Close(h.handle).code, kStatusOk);
  EXPECT_EQ(Read(root / "file.txt"), "short");
  a.size = 7;
  EXPECT_EQ(c->Setstat("/file.txt", a).code, kStatusOk);
  EXPECT_EQ(Read(root / "file.txt"), "short\0\0"s);
  Reply st1 = c->PathOp(kFxpStat, "/file.txt");
  EXPECT_EQ(st1.attrs.size, 7u);
  EXPECT_EQ(st1.attrs.permissions, 0100600u);
}

TEST_F(RootFSWireTest, StatusCodesFromTheDisk) {
  using namespace sftp;
  EXPECT_EQ(c->PathOp(kFxpStat, "/missing").code, kStatusNoSuchFile);
  EXPECT_EQ(c->Open("/missing", kFxfRead).code, kStatusNoSuchFile);
  EXPECT_EQ(c->Open("/outfile", kFxfRead).code, kStatusFailure);
  EXPECT_EQ(c->PathOp(kFxpOpendir, "/out").code, kStatusFailure);
  EXPECT_EQ(c->PathOp(kFxpReadlink, "/in").msg, "unsupported list method: Readlink");
  EXPECT_EQ(c->Call(sftptest::Req(kFxpSymlink, c->Id()).Str("/etc").Str("/ln")).msg, "permission denied");
  if (::geteuid() != 0) {  // root reads anything
    ASSERT_TRUE(platform::WriteFile(root / "locked", "x"));
    ASSERT_TRUE(platform::Chmod(root / "locked", 0));
    Reply r = c->Open("/locked", kFxfRead);
    EXPECT_EQ(r.code, kStatusPermissionDenied) << r.msg;
  }
  // "/../../file.txt" names file.txt in the user's folder.
  Reply h = c->Open("/../../file.txt", kFxfRead);
  ASSERT_EQ(h.type, kFxpHandle);
  EXPECT_EQ(c->Read(h.handle, 0, 100).data, "hello");
}

TEST_F(RootFSWireTest, ListingPagesAtTheBoundary) {
  ASSERT_TRUE(platform::MakeDirs(root / "many"));
  for (std::size_t i = 0; i < sftp::RequestServer::kPageSize; ++i) {
    ASSERT_TRUE(platform::WriteFile(root / "many" / ("f" + std::to_string(i)), "x"));
  }
  std::uint32_t pages = 0;
  auto all = c->ListAll("/many", &pages);
  EXPECT_EQ(all.size(), sftp::RequestServer::kPageSize);
  EXPECT_EQ(pages, 1u);
  for (const auto& e : all) {
    EXPECT_EQ(e.longName.substr(0, 10), "-rw-------") << e.longName;
    EXPECT_EQ(e.longName.substr(e.longName.size() - e.name.size()), e.name);
  }
  auto top = c->ListAll("/");
  std::map<std::string, char> types;
  for (const auto& e : top) types[e.name] = e.longName[0];
  EXPECT_EQ(types["sub"], 'd');
  EXPECT_EQ(types["out"], 'l');
  EXPECT_EQ(types["file.txt"], '-');
  EXPECT_TRUE(Audit().empty());
}

}  // namespace
}  // namespace lanternwick::sftpserver
