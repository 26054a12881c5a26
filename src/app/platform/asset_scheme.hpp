#pragma once
// Serves the embedded front end (Qt resources) to the web view under a custom URL scheme, so that
// pages have a stable origin of their own and their local storage survives restarts.
#include <optional>

#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace tesk::app {

class AssetScheme : public QWebEngineUrlSchemeHandler {
 public:
  static constexpr const char* name = "tesk";
  static constexpr const char* host = "app";

  // Must run before the application object exists.
  static void registerScheme();
  // "/popup.html#c1" -> tesk://app/popup.html#c1
  static QUrl urlFor(const QString& pathWithFragment);

  struct Asset {
    QString resource;  // Qt resource path
    QByteArray mime;
  };
  // Maps a request path to the file under the web root that answers it ("/" is index.html).
  static std::optional<Asset> resolve(const QString& webRoot, const QString& path);

  explicit AssetScheme(QString webRoot, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  QString webRoot_;
};

}  // namespace tesk::app
