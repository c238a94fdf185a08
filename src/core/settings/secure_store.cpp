#include "core/settings/secure_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>

#include "core/common/aes_cipher.h"
#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/json_writer.h"

namespace pv::secure_store {
namespace {

// Format 1 bound its key to the machine id and user id as well, so a home
// folder restored on a reinstalled machine lost its state; it is still read.
// Format 2 derives its key from the key file alone.
constexpr char MAGIC_V1[] = "PVP\x01";
constexpr char MAGIC_V2[] = "PVP\x02";
constexpr int MAGIC_BYTES = 4;
constexpr int KEY_BYTES = 32;
constexpr int NONCE_BYTES = 12;
constexpr int TAG_BYTES = 16;
constexpr char KEY_FILE_NAME[] = "user.key";
constexpr char KEY_DIR_NAME[] = "parlovance-keyring";

[[noreturn]] void fail(const std::string& message, int err = 0, const char* code = "protection_failed") {
  Json attrs = Json::object();
  if (err) attrs["errno"] = err;
  throw ProtectionError(code, err ? message + ": " + std::strerror(err) : message, attrs);
}

[[noreturn]] void key_unreadable(const QByteArray& path, const std::string& message, int err = 0) {
  fail(message + " (" + path.toStdString() + ")", err, KEY_UNREADABLE);
}

QString home_dir() {
  // Qt's reader shares the lock of every environment change in the process.
  if (const QString home = qEnvironmentVariable("HOME"); !home.isEmpty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return QString::fromLocal8Bit(pw->pw_dir);
  return QDir::tempPath();
}

QByteArray machine_id() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    QFile f(QString::fromLatin1(p));
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray id = f.readAll().trimmed();
      if (!id.isEmpty()) return id;
    }
  }
  return {};
}

// The key folder must be ours, a real folder, and closed to everyone else.
void ensure_private_dir(const QString& dir) {
  const QByteArray native = QFile::encodeName(dir);
  if (!QDir().mkpath(QFileInfo(dir).absolutePath())) fail("Could not create the key folder's parent");
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) fail("Could not create the key folder", errno);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0) fail("Could not inspect the key folder", errno);
  if (!S_ISDIR(st.st_mode)) fail("The key folder is not a folder");
  if (st.st_uid != ::getuid()) fail("The key folder belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
    fail("Could not restrict the key folder", errno);
}

std::atomic<bool> g_damaged_key_set_aside{false};

// A key file of the wrong length (empty, cut short) can open nothing: it is
// moved aside unchanged, where the user may put a backup back from, and the
// start goes on with a new key.
bool set_aside_damaged_key(const QByteArray& path) {
  const QByteArray base = path + ".damaged-" + QByteArray::number(static_cast<qlonglong>(::time(nullptr)));
  QByteArray aside = base;
  for (int n = 2; ::access(aside.constData(), F_OK) == 0; ++n) aside = base + '-' + QByteArray::number(n);
  if (::rename(path.constData(), aside.constData()) != 0) return false;
  g_damaged_key_set_aside = true;
  return true;
}

// Whatever else lies at the key's name (a FIFO, a link, a folder, a file
// of another user or one that will not read) goes aside as a damaged key
// does; only when it cannot be moved does the start stop.
bool set_aside_or_fail(const QByteArray& path, const std::string& message, int err = 0) {
  if (set_aside_damaged_key(path)) return false;
  key_unreadable(path, message, err);
}

bool read_key_file(const QByteArray& path, QByteArray& key) {
  // A file of ours whose mode shuts us out (a sync tool, a restore) is
  // opened up again: its key still opens what it sealed.
  int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        ::chmod(path.constData(), 0600) == 0)
      fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) return set_aside_or_fail(path, "The key file is a link, not a file of this user");
    return set_aside_or_fail(path, "Could not open the key file", errno);
  }
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  const int stat_err = errno;
  if (!stat_ok || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    if (!stat_ok) key_unreadable(path, "Could not inspect the key file", stat_err);
    return set_aside_or_fail(path, "The key file is not a private file of this user");
  }
  if ((st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  QByteArray buf(KEY_BYTES + 1, Qt::Uninitialized);
  qsizetype got = 0;
  int read_err = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, static_cast<size_t>(buf.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_err = errno;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (read_err) return set_aside_or_fail(path, "Could not read the key file", read_err);
  if (got != KEY_BYTES) return set_aside_or_fail(path, "The key file is damaged");
  key = buf.left(KEY_BYTES);
  return true;
}

QByteArray random_or_fail(int n) {
  try {
    return digest::random_bytes(n);
  } catch (const Error& e) {
    fail("The system random source failed", e.attributes().value("errno", 0));
  }
}

// Creates the key file with its whole content in one step: written to a
// private temporary file, then linked into place. When another process won
// the race, its key is used.
void create_key_file(const QByteArray& path) {
  const QByteArray key = random_or_fail(KEY_BYTES);
  QByteArray tmpl = path + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail("Could not create the key file", errno);
  const bool written =
      ::fchmod(fd, 0600) == 0 && ::write(fd, key.constData(), KEY_BYTES) == KEY_BYTES && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmpl.constData());
    fail("Could not write the key file", err);
  }
  const bool linked = ::link(tmpl.constData(), path.constData()) == 0;
  const int link_err = errno;
  ::unlink(tmpl.constData());
  if (!linked && link_err != EEXIST) fail("Could not store the key file", link_err);
}

QByteArray key_file_path() { return QFile::encodeName(QDir(key_dir()).filePath(QString::fromLatin1(KEY_FILE_NAME))); }

// The stored 32 bytes; made on first use when create is set.
QByteArray file_key(bool create) {
  const QString dir = key_dir();
  const QByteArray path = key_file_path();
  QByteArray key;
  if (create) ensure_private_dir(dir);
  if (!read_key_file(path, key)) {
    // After a damaged key no data opens anyway: a new key lets the start go on.
    if (!create && !g_damaged_key_set_aside)
      fail("No protection key exists for this user (" + path.toStdString() + ")", ENOENT, KEY_MISSING);
    if (!create) ensure_private_dir(dir);
    create_key_file(path);
    if (!read_key_file(path, key)) fail("The key file vanished", 0, KEY_MISSING);
  }
  return key;
}

// HKDF-SHA256 (RFC 5869) of one 32-byte block; an empty salt stands for
// 32 zero bytes, which HMAC pads to the same key.
QByteArray hkdf(const QByteArray& secret, const QByteArray& salt, const QByteArray& info) {
  const QByteArray prk = digest::hmac_sha256(salt, secret);
  return digest::hmac_sha256(prk, info + '\x01').left(KEY_BYTES);
}

// Format 2: the key file alone, so the state follows the home folder.
QByteArray key_v2(const QByteArray& stored) {
  return hkdf(stored, QByteArray(), QByteArrayLiteral("parlovance-protect-v2"));
}

QByteArray key_v1(const QByteArray& stored) {
  return hkdf(stored, machine_id(),
              "parlovance-protect-v1:uid=" + QByteArray::number(static_cast<qulonglong>(::getuid())));
}

}  // namespace

bool take_damaged_key_set_aside() { return g_damaged_key_set_aside.exchange(false); }

QString key_dir() {
  const QString state = qEnvironmentVariable("XDG_STATE_HOME");
  const QString base = !state.isEmpty() ? state : QDir(home_dir()).filePath(QStringLiteral(".local/state"));
  return QDir(base).filePath(QString::fromLatin1(KEY_DIR_NAME));
}

QString key_file() { return QFile::decodeName(key_file_path()); }

bool is_current_format(const QByteArray& data) { return data.startsWith(QByteArray(MAGIC_V2, MAGIC_BYTES)); }

QByteArray protect_bytes(const QByteArray& data, const QByteArray& entropy) {
  const QByteArray key = key_v2(file_key(true));
  const QByteArray nonce = random_or_fail(NONCE_BYTES);
  try {
    return QByteArray(MAGIC_V2, MAGIC_BYTES) + nonce + aes_cipher::gcm_seal(key, nonce, entropy, data);
  } catch (const CipherUnavailable& e) {
    fail(std::string("Could not protect the data: ") + e.what());
  }
}

QByteArray unprotect_bytes(const QByteArray& data, const QByteArray& entropy) {
  const bool v2 = data.startsWith(QByteArray(MAGIC_V2, MAGIC_BYTES));
  if (data.size() < MAGIC_BYTES + NONCE_BYTES + TAG_BYTES ||
      (!v2 && !data.startsWith(QByteArray(MAGIC_V1, MAGIC_BYTES))))
    fail("The data is not protected data", 0, REFUSED);
  const QByteArray stored = file_key(false);
  const QByteArray key = v2 ? key_v2(stored) : key_v1(stored);
  const QByteArray nonce = data.mid(MAGIC_BYTES, NONCE_BYTES);
  std::optional<QByteArray> plain;
  try {
    plain = aes_cipher::gcm_open(key, nonce, entropy, data.mid(MAGIC_BYTES + NONCE_BYTES));
  } catch (const CipherUnavailable& e) {
    fail(std::string("Could not unprotect the data: ") + e.what());
  }
  if (!plain) fail("The data could not be unprotected for this user", 0, REFUSED);
  return *plain;
}

void save_protected_json(const QString& path, const Json& data) {
  const QString absolute = QFileInfo(path).absoluteFilePath();
  if (!QDir().mkpath(QFileInfo(absolute).absolutePath())) fail("Could not create the folder", errno);
  const QByteArray raw = json_writer::dump_bytes(data, json_writer::compact());
  const QByteArray protected_bytes = protect_bytes(raw);
  atomic_file::write_atomic(absolute, protected_bytes, false, 0600);
}

}  // namespace pv::secure_store
