/*
 * Serves files under the web root to the web view's requests on this scheme. requestStarted
 * accepts only GET requests for the scheme's host, maps the decoded path through resolve, and
 * replies with the opened file and a MIME type taken from the file's extension. urlFor builds the
 * addresses that pages are loaded from.
 */
#include "app/platform/asset_scheme.hpp"

#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace tesk::app {

namespace {

// The match uses the lowercased suffix, so "Main.JS" gives text/javascript; an unknown or missing
// suffix gives application/octet-stream.
QByteArray mimeFor(const QString& path) {
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html;charset=utf-8"}, {"css", "text/css;charset=utf-8"},
      {"js", "text/javascript;charset=utf-8"}, {"mjs", "text/javascript;charset=utf-8"},
      {"json", "application/json"}, {"png", "image/png"}, {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"}, {"jpg", "image/jpeg"}, {"woff2", "font/woff2"},
      {"wav", "audio/wav"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"txt", "text/plain;charset=utf-8"},
  };
  const QString ext = QFileInfo(path).suffix().toLower();
  for (const auto& [e, mime] : table) {
    if (ext == QLatin1String(e)) return mime;
  }
  return "application/octet-stream";
}

}  // namespace

void AssetScheme::registerScheme() {
  QWebEngineUrlScheme scheme(name);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl AssetScheme::urlFor(const QString& pathWithFragment) {
  QString path = pathWithFragment.startsWith('/') ? pathWithFragment : "/" + pathWithFragment;
  return QUrl(QString("%1://%2%3").arg(name, host, path));
}

std::optional<AssetScheme::Asset> AssetScheme::resolve(const QString& webRoot, const QString& path) {
  // The path must be absolute and have no ".." segment, so "/a/../b", "/a/.." and "x.html" all
  // give nothing.
  if (!path.startsWith('/') || path.contains("/../") || path.endsWith("/..")) return std::nullopt;
  // The MIME type comes from this path, not from the resource path.
  const QString file = path == "/" ? "/index.html" : path;
  const QString resource = webRoot + file;
  QFileInfo info(resource);
  // A missing file and a folder both give nothing, which requestStarted answers as UrlNotFound.
  if (!info.exists() || info.isDir()) return std::nullopt;
  return Asset{resource, mimeFor(file)};
}

AssetScheme::AssetScheme(QString webRoot, QObject* parent) : QWebEngineUrlSchemeHandler(parent), webRoot_(std::move(webRoot)) {}

void AssetScheme::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Any method other than GET is denied before the path is looked at.
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  std::optional<Asset> asset;
  // The path is fully decoded, so "%2E%2E" reaches resolve as ".." and is refused there; any other
  // host leaves asset empty.
  if (url.host() == host) asset = resolve(webRoot_, url.path(QUrl::FullyDecoded));
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job is the file's parent, so the file is freed with the job that reads from it.
  auto* file = new QFile(asset->resource, job);
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  job->reply(asset->mime, file);
}

}  // namespace tesk::app
