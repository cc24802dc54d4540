// A DTLS certificate of its own for each webrtcbin. A far end that keeps its
// DTLS association across an ICE restart (as browsers do) handshakes again
// only when the fingerprint changes, and a restart here brings a new
// webrtcbin, so a new DTLS session that needs that handshake.
#include "plugins/gstcall/gst_call_internal.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

namespace {
template <typename T, void (*Free)(T *)>
struct Freer {
    void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

void setPem(GstElement *element, const QByteArray &pem)
{
    // Only before the element starts: the encoder takes the decoder's
    // connection on its way to READY, and a later certificate would give
    // the decoder a connection of its own that nothing sends on.
    if (GST_STATE(element) != GST_STATE_NULL) {
        qCWarning(gstcall::lcWebRtc) << "a DTLS decoder started before it had its certificate";
        return;
    }
    g_object_set(element, "pem", pem.constData(), nullptr);
}

void setPemInside(GstElement *element, const QByteArray &pem)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    if (factory && qstrcmp(GST_OBJECT_NAME(factory), "dtlssrtpdec") == 0) {
        setPem(element, pem);
        return;
    }
    if (!GST_IS_BIN(element))
        return;
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        setPemInside(GST_ELEMENT(g_value_get_object(&item)), pem);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

// webrtcbin adds a transport's bins with their DTLS elements inside and
// starts them right after, on its own thread.
void onElementAdded(GstBin *, GstElement *element, gpointer data)
{
    setPemInside(element, static_cast<gstcall::DtlsIdentity *>(data)->pem);
}

void freeIdentity(gpointer data, GClosure *)
{
    delete static_cast<gstcall::DtlsIdentity *>(data);
}
} // namespace

namespace gstcall {
DtlsIdentity freshDtlsIdentity()
{
    // P-256: made in a millisecond, where an RSA key would hold up the call.
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert)
        return {};
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return {};
    serial[0] &= 0x7f;
    Number number(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())))
        return {};
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("yurntesk"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(cert.get(), EVP_sha256(), digest, &length))
        return {};
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_X509(out.get(), cert.get())
        || !PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    DtlsIdentity identity;
    identity.pem = QByteArray(data, int(size));
    identity.fingerprint =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex(':').toUpper());
    return identity;
}

void presentIdentity(GstElement *webrtc, const DtlsIdentity &identity)
{
    g_signal_connect_data(webrtc, "element-added", G_CALLBACK(onElementAdded), new DtlsIdentity(identity), freeIdentity,
                          GConnectFlags(0));
}

QString withFingerprint(const QString &sdp, const QString &fingerprint)
{
    // webrtcbin hashes the whole PEM it was given, key included: the
    // fingerprint it writes is not the certificate's.
    if (fingerprint.isEmpty())
        return sdp;
    QStringList lines = sdp.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (!line.startsWith(QLatin1String("a=fingerprint:")))
            continue;
        const bool cr = line.endsWith(QLatin1Char('\r'));
        line = QStringLiteral("a=fingerprint:sha-256 ") + fingerprint + (cr ? QStringLiteral("\r") : QString());
    }
    return lines.join(QLatin1Char('\n'));
}
} // namespace gstcall
