#include "app/platform/asset_scheme.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using tesk::app::AssetScheme;

TEST(AssetScheme, ResolvesPathsUnderTheWebRoot) {
  QTemporaryDir root;
  QDir(root.path()).mkpath("img");
  // The files are left empty; only their presence and extension matter, as data.bin falling back
  // to application/octet-stream shows.
  for (const char* f : {"index.html", "popup.html", "app.js", "styles.css", "img/icon.png", "data.bin"}) {
    QFile file(root.path() + "/" + f);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  struct Case {
    const char* path;
    const char* file;  // nullptr: not served
    const char* mime;
  } cases[] = {
      {"/", "index.html", "text/html;charset=utf-8"},
      {"/popup.html", "popup.html", "text/html;charset=utf-8"},
      {"/app.js", "app.js", "text/javascript;charset=utf-8"},
      {"/styles.css", "styles.css", "text/css;charset=utf-8"},
      {"/img/icon.png", "img/icon.png", "image/png"},
      {"/data.bin", "data.bin", "application/octet-stream"},
      {"/missing.js", nullptr, ""},
      {"/img", nullptr, ""},
      {"/img/../../etc/passwd", nullptr, ""},
      {"relative.html", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto got = AssetScheme::resolve(root.path(), c.path);
    // Rows with a null file must fail to resolve: a missing file, a directory (/img), a path that
    // climbs above the root through .., and a path with no leading slash.
    if (!c.file) {
      EXPECT_FALSE(got) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->resource, root.path() + "/" + c.file) << c.path;
    EXPECT_EQ(got->mime, QByteArray(c.mime)) << c.path;
  }
}

// The leading slash is optional for urlFor, and a fragment such as #c12 passes through unchanged.
TEST(AssetScheme, BuildsPageAddresses) {
  EXPECT_EQ(AssetScheme::urlFor("/").toString(), "tesk://app/");
  EXPECT_EQ(AssetScheme::urlFor("/popup.html#c12").toString(), "tesk://app/popup.html#c12");
  EXPECT_EQ(AssetScheme::urlFor("popup.html").toString(), "tesk://app/popup.html");
}
