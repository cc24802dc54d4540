#pragma once

#include <QStringList>

#include <QCoroTask>

// The client's check of its own installation, run by the test script on an
// installed copy (`yurntesk --self-check`): signs in to the configured
// service with the login and password of YURNTESK_SELF_CHECK_LOGIN and
// YURNTESK_SELF_CHECK_PASSWORD, loads the call engine module and the
// browser plugin, and writes the link handler's desktop entry. One line per
// step on standard output; the result is the exit code (0 when all held).
namespace SelfCheck {
inline constexpr const char *kFlag = "--self-check";
bool requested(const QStringList &arguments);
QCoro::Task<int> run();
} // namespace SelfCheck
