#pragma once
// The glossaries document and its file: loaded and validated once, held in
// memory, handed out as copies, and stored atomically with a backup beside it.
#include <QString>
#include <mutex>
#include <vector>

#include "core/common/clock.h"
#include "core/common/json.h"
#include "core/common/posix_file.h"
#include "core/glossary/glossary.h"

namespace pv {

class GlossaryRepository {
 public:
  struct Options {
    // File to use; empty: default_path(app_env).
    QString path;
    QString app_env = QStringLiteral("prod");
    // Neither reads nor writes a file; starts from the default document.
    bool in_memory = false;
    // Source of the documents' time stamps; the system clock when null.
    const Clock* clock = nullptr;
  };

  // Loads the document: the file, else its backup, else the default document
  // when neither exists. A damaged file is set aside as
  // "<name>.unreadable-<time>" (the default document when both are).
  // Throws GlossaryStorageError "Existing glossaries could not be loaded."
  // when a file exists but neither gives a document otherwise (a newer
  // version's, a read that failed).
  explicit GlossaryRepository(const Options& options);
  GlossaryRepository(const GlossaryRepository&) = delete;
  GlossaryRepository& operator=(const GlossaryRepository&) = delete;

  // "glossaries.json" (or "glossaries.<env>.json" outside "prod") in the
  // local per-user data folder; the folder is not created.
  static QString default_path(const QString& app_env = QStringLiteral("prod"));

  // Reads, parses and validates one file; throws on any failure.
  static Json read_path(const QString& path);

  const QString& path() const { return _path; }
  const QString& backup_path() const { return _backup_path; }
  // The clock of the documents' time stamps.
  const Clock& clock() const { return _clock; }

  // The files the load set aside because they held no document of ours
  // (damaged), oldest first; with started_empty() both the file and its
  // backup were, and the glossaries start empty.
  const std::vector<posix_file::SetAside>& set_aside_unreadable() const { return _set_aside_unreadable; }
  bool started_empty() const { return _started_empty; }

  // An independent copy of the held document.
  Json document() const;

  // Validates document, sets its revision to the held one plus 1, writes it,
  // then holds it; returns a copy of what is now held. On any failure the
  // held document and the files stay as they were.
  Json replace(const Json& document);

 private:
  Json load_document();
  void write_document(const Json& document) const;

  const Clock& _clock;
  const bool _in_memory;
  QString _path;
  QString _backup_path;
  std::vector<posix_file::SetAside> _set_aside_unreadable;
  bool _started_empty = false;
  mutable std::recursive_mutex _lock;  // guards _document
  Json _document;
};

namespace glossary {

// Current UTC time as "YYYY-MM-DDTHH:MM:SS+00:00".
QString utc_now(const Clock& clock = Clock::system());

// A new document holding only the empty general glossary.
Json default_document(const Clock& clock = Clock::system());

// A new, repaired copy of raw_document. Throws GlossaryValueError for a
// value that is no object ("Glossary document must be an object.") or of
// another schema version ("Unsupported glossary schema version.", attribute
// "schema_version"), and GlossaryConversionError for an unreadable
// schema_version or revision, or a glossaries value that is no list.
Json validate_document(const Json& raw_document, const Clock& clock = Clock::system());

// The bytes of the glossaries file: two-space indents, non-ASCII as is,
// a final line feed.
QByteArray serialize_document(const Json& document);

}  // namespace glossary
}  // namespace pv
