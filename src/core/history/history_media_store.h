#pragma once
// HistoryMediaStore: the flat folder of recordings beside a database. Names
// are safe on disk, copies are durable and atomic, paths never leave the
// folder. No state besides the folder path and no lock: one store may be
// used from several threads, and two stores on one folder behave as one.
#include <QString>
#include <QStringList>
#include <vector>

namespace pv {

class HistoryMediaStore {
 public:
  struct Saved {
    QString filename;               // "<safe id>.wav"
    double duration_seconds = 0.0;  // of the source as inspected
    std::vector<double> waveform;   // bar levels
  };

  // Creates the folder; HistoryFileError when it cannot.
  explicit HistoryMediaStore(const QString& root_dir);

  // "<database path without extension>-media".
  static QString default_root(const QString& database_path);
  // The trimmed name when it is a plain "*.wav" name, else "".
  static QString _safe_filename(const QString& filename);
  // Letters and digits of an item id; ids that lose characters get a short
  // hash so that two ids never share a file; a random id when none remain.
  static QString _safe_identifier(const QString& item_id);

  const QString& root_dir() const { return _root_dir; }

  // Absolute path of a stored name inside the folder, or "".
  QString resolve(const QString& filename) const;
  // Inspects wav_path, then copies it in as "<safe id>.wav" (temporary copy,
  // fsync, atomic replace). Throws the inspection's HistoryValueError or a
  // HistoryFileError; the folder is unchanged after a failure.
  Saved save_path(const QString& item_id, const QString& wav_path) const;
  // True only when a file was removed.
  bool delete_file(const QString& filename) const;
  // Moves the whole folder aside as "<folder>.corrupt-<local time>" and
  // creates it again with only the recordings named in keep moved back;
  // returns the new name of the old folder.
  QString set_aside(const QStringList& keep = {}) const;
  // Moves the recordings named back from a folder set aside; a name missing
  // there is left out.
  void take_back(const QString& aside, const QStringList& names) const;
  // The folder inside this one where a salvage keeps the recordings of the
  // items it has not copied yet: a sweep of unreferenced recordings, ours or
  // an earlier version's, reads only the files of this folder, never a
  // folder in it.
  QString unsalvaged_dir() const;
  // Moves every recording not named in keep into unsalvaged_dir().
  void park_unsalvaged(const QStringList& keep) const;
  // Moves every recording of unsalvaged_dir() back (a name taken meanwhile
  // stays there) and removes the folder when that empties it.
  void unpark_unsalvaged() const;
  // Removes unreferenced recordings and leftover temporary copies that are
  // at least a day old; returns how many went. With hold, the recordings
  // move into a folder of held_dirs() instead, and leftovers still go.
  int cleanup_orphans(const QStringList& referenced_filenames, bool hold = false) const;
  // The folders in this one where held recordings wait, out of reach of
  // any sweep, until hold_days have passed; expire_held() removes the older.
  QStringList held_dirs() const;
  void expire_held(int hold_days) const;

 private:
  QString _root_dir;
};

}  // namespace pv
