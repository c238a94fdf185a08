#include "core/net/url_safety.h"

#include <arpa/inet.h>

#include <QRegularExpression>

#include "core/common/text_utils.h"

namespace pv::url_safety {
namespace {

struct SplitUrl {
  QString scheme;
  bool has_netloc = false;
  QString netloc;
  QString path;
  QString params;
  QString query;
};

bool is_ascii(const QString& s) {
  for (QChar c : s)
    if (c.unicode() > 0x7F) return false;
  return true;
}

bool is_scheme_char(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// An IP version 6 address, optionally with a non-empty "%" zone.
bool is_ipv6(const QString& host) {
  const qsizetype pct = host.indexOf('%');
  QString addr = host;
  if (pct >= 0) {
    const QString zone = host.mid(pct + 1);
    if (zone.isEmpty() || zone.contains('%')) return false;
    addr = host.left(pct);
  }
  if (addr.isEmpty() || !is_ascii(addr)) return false;
  in6_addr out{};
  return ::inet_pton(AF_INET6, addr.toLatin1().constData(), &out) == 1;
}

// What may stand between brackets: an IP version 6 address or the future form.
bool is_valid_bracketed_host(const QString& host) {
  if (host.startsWith('v')) {
    static const QRegularExpression future(QStringLiteral("\\Av[a-fA-F0-9]+\\..+\\z"),
                                           QRegularExpression::DotMatchesEverythingOption);
    return future.match(host).hasMatch();
  }
  return is_ipv6(host);
}

bool check_bracketed_netloc(const QString& netloc) {
  const QString host_and_port = netloc.mid(netloc.lastIndexOf('@') + 1);
  const qsizetype open = host_and_port.indexOf('[');
  QString host;
  if (open >= 0) {
    if (open > 0) return false;
    const QString bracketed = host_and_port.mid(open + 1);
    const qsizetype close = bracketed.indexOf(']');
    host = close >= 0 ? bracketed.left(close) : bracketed;
    const QString port = close >= 0 ? bracketed.mid(close + 1) : QString();
    if (!port.isEmpty() && !port.startsWith(':')) return false;
  } else {
    const qsizetype colon = host_and_port.indexOf(':');
    host = colon >= 0 ? host_and_port.left(colon) : host_and_port;
  }
  return is_valid_bracketed_host(host);
}

// A non-ASCII network location must not turn into delimiters under NFKC.
bool check_netloc_normalization(const QString& netloc) {
  if (is_ascii(netloc)) return true;
  QString n = netloc;
  n.remove('@').remove(':').remove('#').remove('?');
  const QString normalized = text_utils::nfkc(n);
  if (normalized == n) return true;
  for (QChar c : QStringLiteral("/?#@:"))
    if (normalized.contains(c)) return false;
  return true;
}

// Generic syntax split with path parameters; false when the address is unreadable.
bool split(const QString& text, SplitUrl& out) {
  QString rest = text;
  const qsizetype colon = text.indexOf(':');
  if (colon > 0 && text.at(0).unicode() < 0x80 && text.at(0).isLetter()) {
    bool ok = true;
    for (qsizetype i = 0; i < colon; ++i) ok = ok && is_scheme_char(text.at(i));
    if (ok) {
      out.scheme = text.left(colon).toLower();
      rest = text.mid(colon + 1);
    }
  }
  if (rest.startsWith(QStringLiteral("//"))) {
    qsizetype end = rest.size();
    for (QChar d : QStringLiteral("/?#")) {
      const qsizetype at = rest.indexOf(d, 2);
      if (at >= 0 && at < end) end = at;
    }
    out.has_netloc = true;
    out.netloc = rest.mid(2, end - 2);
    rest = rest.mid(end);
    const bool open = out.netloc.contains('[');
    const bool close = out.netloc.contains(']');
    if (open != close) return false;
    if (open && close && !check_bracketed_netloc(out.netloc)) return false;
  }
  if (const qsizetype hash = rest.indexOf('#'); hash >= 0) rest = rest.left(hash);
  if (const qsizetype q = rest.indexOf('?'); q >= 0) {
    out.query = rest.mid(q + 1);
    rest = rest.left(q);
  }
  const qsizetype last_slash = rest.lastIndexOf('/');
  const qsizetype semi = rest.indexOf(';', last_slash < 0 ? 0 : last_slash);
  if (semi >= 0) {
    out.params = rest.mid(semi + 1);
    rest = rest.left(semi);
  }
  out.path = rest;
  return check_netloc_normalization(out.netloc);
}

}  // namespace

QString normalize_https_url(const QString& raw_url) {
  const QString text = text_utils::trimmed(raw_url);
  if (text.isEmpty()) return {};
  for (QChar c : text)
    if (c.unicode() < 32) return {};

  SplitUrl url;
  if (!split(text, url)) return {};
  if (url.scheme != QLatin1String("https")) return {};
  if (!url.has_netloc || url.netloc.isEmpty()) return {};

  const qsizetype at = url.netloc.lastIndexOf('@');
  if (at >= 0) {
    const QString userinfo = url.netloc.left(at);
    const qsizetype colon = userinfo.indexOf(':');
    const QString user = colon >= 0 ? userinfo.left(colon) : userinfo;
    const QString password = colon >= 0 ? userinfo.mid(colon + 1) : QString();
    if (!user.isEmpty() || !password.isEmpty()) return {};
  }
  const QString host_part = url.netloc.mid(at + 1);
  QString host;
  if (const qsizetype open = host_part.indexOf('['); open >= 0) {
    const QString bracketed = host_part.mid(open + 1);
    host = bracketed.left(bracketed.indexOf(']'));
  } else {
    host = host_part.left(host_part.indexOf(':'));
  }
  if (host.isEmpty()) return {};

  QString out = QStringLiteral("https://") + url.netloc + url.path;
  if (!url.params.isEmpty()) out += ';' + url.params;
  if (!url.query.isEmpty()) out += '?' + url.query;
  return out;
}

}  // namespace pv::url_safety
