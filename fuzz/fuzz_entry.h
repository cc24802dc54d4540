#pragma once

// The entry style every target shares. A target defines
//   extern "C" int LLVMFuzzerInitialize(int *, char ***)   (set-up, once)
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t)
// libFuzzer calls them in a fuzzing build (scripts/fuzz); replay_main.cpp
// calls them over a target's corpus in every build, so each committed input
// goes through its reader in the test run. A finding aborts.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace Fuzz {

inline QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
}

// The input as JSON: an object, or each object of a list.
template <typename Read>
void forEachObject(const QByteArray &bytes, Read read)
{
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isObject()) {
        read(doc.object());
    } else if (doc.isArray()) {
        for (const QJsonValue &v : doc.array()) {
            if (v.isObject())
                read(v.toObject());
        }
    }
}

// A property every input must keep; its failure is a finding.
inline void require(bool holds)
{
    if (!holds)
        std::abort();
}

// Points media and service addresses at a fixed host, off the preferences file.
void useFixedService();
inline void noSetUp() {}

} // namespace Fuzz

// Both entries of a target that reads each JSON object of its input (see
// forEachObject) with `read`, after `setUp` once.
#define FUZZ_EACH_JSON_OBJECT(setUp, read)                                                                             \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                                                               \
    {                                                                                                                  \
        setUp();                                                                                                       \
        return 0;                                                                                                      \
    }                                                                                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)                                            \
    {                                                                                                                  \
        Fuzz::forEachObject(Fuzz::bytesOf(data, size), read);                                                          \
        return 0;                                                                                                      \
    }
