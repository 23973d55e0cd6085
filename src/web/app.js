// MovraDNS kontrol paneli (geçici sayfa): oturum anahtarıyla durumu okur.
"use strict";

(function () {
  const meta = document.querySelector('meta[name="movra-token"]');
  const token = meta ? meta.getAttribute("content") : "";
  const status = document.getElementById("durum");

  fetch("/api/state", { headers: { "X-Movra-Token": token } })
    .then((res) => {
      if (res.status === 401) {
        throw new Error("Oturum süresi doldu; sayfayı yenileyin.");
      }
      return res.json();
    })
    .then(() => {
      status.textContent = "Kontrol paneli hazır.";
    })
    .catch((err) => {
      status.textContent = err.message;
    });
})();
