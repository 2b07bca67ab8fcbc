// The TLS step: the certificate manager (its domain list, its cache directory, the roots for
// reaching the authority), then the TLS listener's context.
#include "acme/certificate_cache.hpp"
#include "acme/https_client.hpp"
#include "settings/address.hpp"
#include "startup/steps.hpp"

namespace startup::steps {

namespace {

// Stands in for the certificate manager in the check: the TLS context is set up as it would
// be with automatic certificates, and nothing is obtained.
class NoCertificates final : public net::CertificateSelector {
public:
    Choice choose(SSL*, std::string_view, bool) override { return Choice::refused; }
};

}  // namespace

void tls(Service& s) {
    const settings::ListenSettings& listen = s.settings.Listen;
    NoCertificates standIn;
    net::CertificateSelector* selector = nullptr;
    if (listen.AutoTLS) {
        refusedAsStartupError([&] {
            acme::AutoTlsOptions options{acme::parseDomainList(listen.AutoTLSDomains),
                                         listen.TLSCacheDir,
                                         listen.ACMEDirectory,
                                         listen.ACMEEmail,
                                         listen.ACMECAFile,
                                         listen.EnableHTTP};
            if (s.checking()) {
                acme::CertificateCache::checkUsable(options.cacheDir);
                const acme::HttpsClient roots(options.caFile);
                selector = &standIn;
            } else {
                s.certificates =
                    std::make_unique<acme::CertificateManager>(std::move(options), s.webLog);
                s.challenges =
                    std::make_unique<acme::ChallengeHandler>(*s.dispatcher, *s.certificates);
                selector = s.certificates.get();
            }
        });
    }
    if (!listen.EnableHTTPS) return;
    refusedAsStartupError([&] {
        s.tls = std::make_unique<net::TlsContext>(net::TlsFiles{listen.HTTPSCertFile,
                                                                listen.HTTPSKeyFile,
                                                                listen.EnableMutualHTTPS,
                                                                listen.TrustCaFile,
                                                                listen.ClientAuth,
                                                                selector,
                                                                settings::http2Offered(listen)},
                                                  s.webLog);
    });
    // The check's context served with the stand-in: it goes with it.
    if (s.checking()) s.tls.reset();
}

}  // namespace startup::steps
