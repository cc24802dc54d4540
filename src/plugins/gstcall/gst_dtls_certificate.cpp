// A DTLS certificate of its own for each session after the first: a far end
// that keeps its DTLS association across an ICE restart (as browsers do)
// handshakes again only when the fingerprint changes, and a new webrtcbin
// brings a new DTLS session.
#include "plugins/gstcall/gst_call_internal.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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
} // namespace

namespace gstcall {
QByteArray freshDtlsPem()
{
    // P-256: made in a millisecond, where an RSA key would hold up the restart.
    Key key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    if (!key || !cert)
        return {};
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    // Any value: the far end checks the fingerprint, not the issuer.
    for (unsigned char &b : serial)
        b = static_cast<unsigned char>(QRandomGenerator::global()->bounded(256));
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    if (number) {
        BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
        BN_free(number);
    }
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("yurntesk"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (!X509_sign(cert.get(), key.get(), EVP_sha256()))
        return {};
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || !PEM_write_bio_X509(out.get(), cert.get())
        || !PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return QByteArray(data, int(size));
}
} // namespace gstcall
