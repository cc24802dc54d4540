#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// Every session description the call side creates, sends or receives goes
// through these, so both ends see the same line endings and Opus settings.
// Normalising twice gives the same text as normalising once.
namespace SdpNormalize {

// The Opus parameters every call uses: mono, in-band FEC, 48 kbit/s.
inline constexpr const char *kOpusVoiceParams =
    "minptime=10;useinbandfec=1;stereo=0;sprop-stereo=0;maxaveragebitrate=48000;maxplaybackrate=48000";

// Line breaks (also escaped ones) become CRLF, trailing blanks and empty
// lines go, one CRLF ends the text; then preferOpusVoice.
QString sanitize(const std::optional<QString> &sdp);

// Merges the fixed Opus parameters into the Opus fmtp line, or adds one
// right after the Opus rtpmap line. Without Opus the text is unchanged.
QString preferOpusVoice(const QString &sdp);

// {"type", "sdp"}: the type lower-cased ("offer" when absent), the text sanitized.
QJsonObject sanitizeMap(const QJsonObject &description);

} // namespace SdpNormalize
