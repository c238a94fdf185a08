#pragma once
// The interface language the desktop asks for: on Linux the user's locale
// stands for the installer's language choice.
#include <QString>

namespace pv::desktop_language {

// The language of LC_ALL, else LC_MESSAGES, else LANG (the first that is
// set and not empty, as POSIX takes them) when it is one of the interface
// languages (en, fr, es, de, it); "en" otherwise, also for "C" and "POSIX".
QString interface_language_from_locale();

// The same for one locale name ("de_DE.UTF-8", "fr", "it_IT@euro").
QString interface_language_of_locale(const QString& locale);

}  // namespace pv::desktop_language
