#pragma once

#include <QByteArray>
#include <QImage>

#include <QCoroTask>

#include <optional>

// Turns a picture into a JPEG under a byte limit. Runs on a worker thread.
class ImageCompress {
public:
    static constexpr qsizetype kChatLimit = 358400;
    static constexpr int kChatSide = 1600;
    static constexpr int kChatQuality = 78;
    static constexpr qsizetype kAvatarLimit = 512000;
    static constexpr int kAvatarSide = 1280;
    static constexpr int kAvatarQuality = 88;

    static QCoro::Task<QByteArray> compressImage(QByteArray bytes, qsizetype limit, int longestSide,
                                                 int startQuality = 88);
    static QCoro::Task<QByteArray> compressForChat(QByteArray bytes);
    static QCoro::Task<QByteArray> compressForAvatar(QByteArray bytes);

    // The same work, synchronously; empty result means the bytes were no picture.
    struct Result {
        QByteArray jpeg;
        int quality = 0;
        QSize size;
    };
    static std::optional<Result> compressNow(const QByteArray &bytes, qsizetype limit, int longestSide,
                                             int startQuality);
    static QString unreadableMessage();
};
