// Go's HTTP client over TLS with HTTP/2 (ForceAttemptHTTP2), trusting the test authority:
// http2_client CA-FILE URL...; prints the protocol, the status and the body's length of each.
package main

import (
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"net/http"
	"os"
)

func main() {
	pool := x509.NewCertPool()
	ca, _ := os.ReadFile(os.Args[1])
	pool.AppendCertsFromPEM(ca)
	client := &http.Client{Transport: &http.Transport{ForceAttemptHTTP2: true, TLSClientConfig: &tls.Config{RootCAs: pool}}}
	for _, url := range os.Args[2:] {
		r, err := client.Get(url)
		if err != nil {
			fmt.Println("error", err)
			os.Exit(1)
		}
		body, _ := io.ReadAll(r.Body)
		r.Body.Close()
		fmt.Println(r.Proto, r.StatusCode, len(body))
	}
}
