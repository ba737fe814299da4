#include "origin/folder_serving.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_tree.h"

namespace keplux {
namespace {

TEST(FolderServing, ContentTypes) {
  struct Case {
    std::string name;
    std::string type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},  {"a/STYLE.CSS", "text/css; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"}, {"x.woff2", "font/woff2"},
      {"archive.tar.gz", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
      {"a.b/noext", "application/octet-stream"},    {"x.JSON", "application/json"},
      {"x.\xff", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(FolderServing, AnswersFromTheFolder) {
  test::SiteTree tree;
  tree.file("index.html", "home");
  tree.file("guide/index.html", "guide");
  tree.file("a.css", "css");
  tree.file("exact", std::string(kOriginBodyLimit, 'x'));
  tree.file("over", std::string(kOriginBodyLimit + 1, 'x'));
  tree.file("key.txt", "-----BEGIN PRIVATE KEY-----\n");
  tree.file(".env", "A=1");
  tree.link("linked.html", "index.html");
  tree.fifo("pipe");
  const Folder folder{tree.site().string()};
  const std::string missing = "File not available (missing, private, linked, or over 1 MiB).";

  struct Case {
    std::string method, path, remainder;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/docs", "", 200, "home"},
      {"GET", "/docs/", "", 200, "home"},
      {"GET", "/docs/guide/", "guide/", 200, "guide"},
      {"GET", "/docs/guide", "guide", 404, missing},
      {"GET", "/docs/a.css", "a.css", 200, "css"},
      {"HEAD", "/docs/a.css", "a.css", 200, ""},
      {"GET", "/exact", "exact", 200, std::string(kOriginBodyLimit, 'x')},
      {"GET", "/over", "over", 404, missing},
      {"GET", "/key.txt", "key.txt", 404, missing},
      {"GET", "/linked.html", "linked.html", 404, missing},
      {"GET", "/pipe", "pipe", 404, missing},
      {"GET", "/nothing", "nothing", 404, missing},
      {"GET", "/.env", ".env", 403, "That file isn't public."},
      {"GET", "/server.pem", "server.pem", 403, "That file isn't public."},
      {"GET", "/a//b", "a//b", 403, "That file isn't public."},
      {"get", "/a.css", "a.css", 405, "This folder accepts GET and HEAD only."},
      {"POST", "/a.css", "a.css", 405, "This folder accepts GET and HEAD only."},
  };
  for (const Case& c : cases) {
    OriginResponse r = serve_folder(folder, c.method, c.path, c.remainder);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  OriginResponse css = serve_folder(folder, "HEAD", "/a.css", "a.css");
  EXPECT_EQ(css.headers, (HeaderList{{"content-type", "text/css; charset=utf-8"},
                                     {"cache-control", "no-store"},
                                     {"x-content-type-options", "nosniff"}}));
  EXPECT_EQ(serve_folder(folder, "GET", "/.env", ".env"), error_response(403, "That file isn't public."));
}

TEST(FolderServing, FolderSwappedForALinkIsUnavailable) {
  test::SiteTree tree;
  tree.file("index.html", "home");
  const auto real = tree.root() / "real";
  std::filesystem::rename(tree.site(), real);
  ASSERT_EQ(::symlink(real.c_str(), tree.site().c_str()), 0);
  EXPECT_EQ(serve_folder(Folder{tree.site().string()}, "GET", "/", ""),
            error_response(503, "The local folder isn't available."));
}

}  // namespace
}  // namespace keplux
