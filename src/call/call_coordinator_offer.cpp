// The stored offer of a presented call: kept while it may still ring a
// client started again, and turned into a mark once the call was handled.
#include "call/call_coordinator.h"

#include "call/webrtc_call_controller.h"
#include "config/pref_keys.h"
#include "platform/preferences.h"

#include <QJsonDocument>
#include <QJsonObject>

void CallCoordinator::cacheOffer(const CallSignal &offer)
{
    const QString text = QString::fromUtf8(QJsonDocument(offer.toJson()).toJson(QJsonDocument::Compact));
    Preferences::instance().setString(PrefKeys::pendingIncomingOffer, text);
}

void CallCoordinator::clearCachedOffer()
{
    Preferences::instance().remove(PrefKeys::pendingIncomingOffer);
}

namespace {
constexpr QLatin1String kHandledMark{"handled"};
} // namespace

void CallCoordinator::forgetOffer(const std::optional<CallSignal> &handled)
{
    if (!handled || !isFreshOffer(*handled)) {
        clearCachedOffer();
        return;
    }
    // The call stays known as handled while its offer could still ring a
    // client started again: the offer's facts without its SDP, marked.
    QJsonObject mark = handled->toJson();
    mark.insert(QStringLiteral("payload"), QJsonObject());
    mark.insert(kHandledMark, true);
    Preferences::instance().setString(PrefKeys::pendingIncomingOffer,
                                      QString::fromUtf8(QJsonDocument(mark).toJson(QJsonDocument::Compact)));
}

void CallCoordinator::forgetStoredOffer(const std::optional<QString> &callId)
{
    const std::optional<CallSignal> stored = readCachedOffer(true);
    // A mark already written for it (declined from the notice) stays.
    forgetOffer(stored && callId && stored->callId == *callId ? stored : std::nullopt);
}

std::optional<CallSignal> CallCoordinator::offerInHand() const
{
    if (heldOfferInHand())
        return heldOfferInHand();
    return readCachedOffer();
}

void CallCoordinator::adoptHandledMark()
{
    const std::optional<QString> text = Preferences::instance().getString(PrefKeys::pendingIncomingOffer);
    if (!text || text->isEmpty())
        return;
    const QJsonObject stored = QJsonDocument::fromJson(text->toUtf8()).object();
    if (!stored.value(kHandledMark).toBool())
        return;
    try {
        const CallSignal offer = CallSignal::fromJson(stored);
        m_handled.add(offer.callId);
        if (!isFreshOffer(offer))
            clearCachedOffer();
    } catch (...) {
        clearCachedOffer();
    }
}

std::optional<CallSignal> CallCoordinator::readCachedOffer(bool orMark) const
{
    const std::optional<QString> text = Preferences::instance().getString(PrefKeys::pendingIncomingOffer);
    if (!text || text->isEmpty())
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (!doc.isObject() || (!orMark && doc.object().value(kHandledMark).toBool()))
        return std::nullopt;
    try {
        return CallSignal::fromJson(doc.object());
    } catch (...) {
        return std::nullopt;
    }
}
