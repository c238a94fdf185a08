/*
 * Names the calling thread in both Qt and pthreads.
 */
#include "core/common/thread_name.h"

#include <pthread.h>

#include <QThread>

namespace pv::thread_name {

void set_current_thread_name(const QString& name) {
  if (QThread* t = QThread::currentThread()) t->setObjectName(name);
  // Linux refuses, rather than cuts, a name over 15 bytes plus the terminating zero.
  QByteArray bytes = name.toUtf8().left(15);
  ::pthread_setname_np(::pthread_self(), bytes.constData());
}

}  // namespace pv::thread_name
