// MovraDNS control panel: polls the local JSON API and draws every view on the client.
"use strict";

(() => {
  // ---------------------------------------------------------------------------------------------
  // Constants

  const MAX_LOGS = 1000;
  const STATE_INTERVAL_MS = 1500;
  const LOGS_INTERVAL_MS = 650;
  const HIDDEN_INTERVAL_MS = 5000;
  const RELOAD_DELAY_MS = 1100;
  const MAX_TOASTS = 4;

  const TABS = {
    status: { title: "Durum", subtitle: "DNS hizmeti, yetki ve kurulum durumu" },
    servers: { title: "Sunucular", subtitle: "DoH, DoT ve UDP upstream havuzu" },
    rules: { title: "Kurallar", subtitle: "Öncelik sırasına göre alan adı kuralları" },
    logs: { title: "Canlı Kayıtlar", subtitle: "Son DNS sorguları" },
    settings: { title: "Ayarlar", subtitle: "Çözümleme, ağ ve Windows entegrasyonu" },
  };
  const TAB_ORDER = Object.keys(TABS);

  const MSG = {
    unreachable: "MovraDNS servisine ulaşılamıyor.",
    unreachableRestart:
      "MovraDNS servisine ulaşılamıyor. Uygulama yeniden başlatılıyor olabilir.",
    session: "Oturum yenilendi; sayfayı yenileyin.",
    actionFailed: "İşlem başarısız oldu.",
  };

  const PROTOCOLS = {
    doh: {
      label: "DoH",
      placeholder: "https://dns.example.net/dns-query",
      hint: "HTTPS URL ve yol girin. Alan adı kullanan sunucular için bootstrap IP gerekir.",
    },
    dot: {
      label: "DoT",
      placeholder: "dns.example.net:853",
      hint: "host:port biçiminde girin; varsayılan port 853. Alan adı için bootstrap IP gerekir.",
    },
    udp: {
      label: "UDP",
      placeholder: "192.0.2.53:53",
      hint: "host:port biçiminde girin; varsayılan port 53. Alan adı kullanıyorsanız bootstrap IP girin.",
    },
  };

  const ROLES = {
    active: { label: "Aktif", tone: "good" },
    standby: { label: "Yedek", tone: "info" },
    offline: { label: "Çevrimdışı", tone: "bad" },
    disabled: { label: "Pasif", tone: "plain" },
  };

  const OUTCOME_TONES = {
    HIT: "good",
    STALE: "warn",
    MISS: "info",
    BLOCK: "bad",
    FILTER: "violet",
    ERROR: "bad",
  };
  const RCODE_TONES = {
    NOERROR: "good",
    NXDOMAIN: "warn",
    SERVFAIL: "bad",
    REFUSED: "bad",
    FORMERR: "bad",
    NOTIMP: "bad",
  };

  // The saved numeric settings in the order they are checked.
  const NUMBER_FIELDS = [
    { id: "set-min-ttl", key: "min_ttl_sec", label: "Minimum TTL", min: 0, max: 86400, step: 1 },
    { id: "set-max-ttl", key: "max_ttl_sec", label: "Maksimum TTL", min: 1, max: 604800, step: 1 },
    {
      id: "set-stale-ttl",
      key: "stale_ttl_sec",
      label: "Bayat kayıt ömrü",
      min: 60,
      max: 604800,
      step: 1,
    },
    {
      id: "set-cache-size",
      key: "cache_size",
      label: "Önbellek boyutu",
      min: 100,
      max: 200000,
      step: 100,
    },
    {
      id: "set-rtt-interval",
      key: "rtt_interval_sec",
      label: "RTT kontrol sıklığı",
      min: 3,
      max: 3600,
      step: 1,
    },
    { id: "set-hedge-ms", key: "hedge_ms", label: "Hedge eşiği", min: 50, max: 5000, step: 10 },
    {
      id: "set-query-timeout",
      key: "query_timeout_ms",
      label: "Sorgu zaman aşımı",
      min: 500,
      max: 15000,
      step: 100,
    },
    {
      id: "set-api-port",
      key: "api_port",
      network: true,
      label: "Arayüz portu",
      min: 1024,
      max: 65535,
      step: 1,
    },
  ];
  // Switches that act at once instead of being part of the saved form.
  const IMMEDIATE_SWITCHES = new Set(["auto-dns-switch", "startup-switch"]);

  // ---------------------------------------------------------------------------------------------
  // Formatting (Turkish locale)

  const intFormat = new Intl.NumberFormat("tr-TR");
  const ms2Format = new Intl.NumberFormat("tr-TR", {
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
  });
  const ms1Format = new Intl.NumberFormat("tr-TR", {
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
  });
  const percentFormat = new Intl.NumberFormat("tr-TR", {
    style: "percent",
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
  });

  const isNum = (v) => typeof v === "number" && Number.isFinite(v);
  const fmtInt = (v) => (isNum(v) ? intFormat.format(v) : "—");
  const fmtMs = (v) => (isNum(v) ? (v < 10 ? ms2Format : ms1Format).format(v) + " ms" : "—");
  const fmtPercent = (v) => (isNum(v) ? percentFormat.format(v) : "—");
  const textOr = (v, fallback = "—") => (typeof v === "string" && v !== "" ? v : fallback);
  const pad = (n, width = 2) => String(n).padStart(width, "0");

  // RFC 3339 with up to nine fractional digits; Date only needs milliseconds.
  function parseTime(value) {
    if (typeof value !== "string" || value === "") {
      return null;
    }
    const date = new Date(value.replace(/(\.\d{3})\d+/, "$1"));
    return Number.isNaN(date.getTime()) ? null : date;
  }
  const clock = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  const clockMs = (d) => `${clock(d)}.${pad(d.getMilliseconds(), 3)}`;

  // Cuts to at most n characters (code points), the last one being "…".
  function cut(value, n) {
    const chars = Array.from(value);
    return chars.length > n ? chars.slice(0, n - 1).join("") + "…" : value;
  }

  function baseName(path) {
    if (typeof path !== "string" || path === "" || path === "—") {
      return "—";
    }
    const parts = path.split(/[\\/]/).filter(Boolean);
    return parts.length ? parts[parts.length - 1] : path;
  }

  const protocolLabel = (p) =>
    PROTOCOLS[p] ? PROTOCOLS[p].label : String(p || "").toUpperCase() || "—";

  // ---------------------------------------------------------------------------------------------
  // DOM helpers

  const $ = (id) => document.getElementById(id);
  const PROPS = new Set(["checked", "disabled", "hidden", "value", "selected", "type"]);

  // createElement with attributes; children are nodes or plain text (always inserted as text).
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [key, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) {
          continue;
        }
        if (key === "class") {
          node.className = value;
        } else if (key === "text") {
          node.textContent = value;
        } else if (key.startsWith("on") && typeof value === "function") {
          node.addEventListener(key.slice(2), value);
        } else if (PROPS.has(key)) {
          node[key] = value;
        } else {
          node.setAttribute(key, value === true ? "" : String(value));
        }
      }
    }
    for (const child of children.flat()) {
      if (child !== null && child !== undefined && child !== false) {
        node.append(child);
      }
    }
    return node;
  }

  const badge = (label, tone) => el("span", { class: `badge badge-${tone || "plain"}`, text: label });

  function setText(id, value, title) {
    const node = $(id);
    if (!node) {
      return;
    }
    const next = textOr(value, "—");
    if (node.textContent !== next) {
      node.textContent = next;
    }
    if (title !== undefined) {
      if (title) {
        node.title = title;
      } else {
        node.removeAttribute("title");
      }
    }
  }

  // Focus that a redraw or a busy control took away and that goes back once the control is
  // usable again; only while nothing else has been focused meanwhile.
  let pendingFocus = null;

  const byKey = (root, key) => root.querySelector(`[data-key="${CSS.escape(key)}"]`);
  const focusIsFree = () => !document.activeElement || document.activeElement === document.body;

  function restoreFocus(root, key) {
    const node = byKey(root, key);
    if (node && !node.disabled) {
      node.focus();
      pendingFocus = null;
    } else if (node) {
      pendingFocus = { root, key };
    }
  }

  // Rebuilding a table drops the focused control; remember it by its data-key and restore it.
  function rebuildKeepingFocus(container, build) {
    const active = document.activeElement;
    let key = active && container.contains(active) ? active.dataset.key : undefined;
    if (!key && pendingFocus && pendingFocus.root === container && focusIsFree()) {
      key = pendingFocus.key;
    }
    build();
    if (key) {
      restoreFocus(container, key);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // API client

  const tokenMeta = document.querySelector('meta[name="movra-token"]');
  const token = tokenMeta ? tokenMeta.getAttribute("content") || "" : "";

  class ApiError extends Error {
    constructor(message, status, network) {
      super(message);
      this.status = status;
      this.network = network;
    }
  }

  async function api(path, options = {}) {
    const headers = { Accept: "application/json", "X-Movra-Token": token };
    const init = { method: options.method || "GET", headers, cache: "no-store" };
    if (options.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(options.body);
    }
    let response;
    let raw;
    try {
      response = await fetch(path, init);
      raw = await response.text();
    } catch {
      throw new ApiError(MSG.unreachable, 0, true);
    }
    let payload = null;
    if (raw) {
      try {
        payload = JSON.parse(raw);
      } catch {
        payload = null; // unparsable text counts as no payload
      }
    }
    if (!response.ok) {
      let message = `İstek başarısız (HTTP ${response.status}).`;
      if (response.status === 401) {
        message = MSG.session;
      } else if (payload && typeof payload.error === "string" && payload.error) {
        message = payload.error;
      } else if (payload && typeof payload.message === "string" && payload.message) {
        message = payload.message;
      }
      throw new ApiError(message, response.status, false);
    }
    return payload;
  }

  const serverPath = (id) => "/api/servers/" + encodeURIComponent(id);
  const rulePath = (id) => "/api/rules/" + encodeURIComponent(id);

  // ---------------------------------------------------------------------------------------------
  // Client state

  const ui = {
    data: null,
    activeTab: "status",
    stateInFlight: 0,
    stateCounter: 0,
    stateApplied: 0,
    connectionLost: false,
    connectionMessage: "",
    logs: [],
    lastSeq: 0,
    logsBusy: false,
    logGeneration: 0,
    logSearch: "",
    logOutcome: "",
    logsNeedRedraw: true,
    settingsDirty: false,
    settingsLoaded: false,
    settingsSaving: false,
    busy: {
      install: false,
      uninstall: false,
      elevate: false,
      restore: false,
      flush: false,
      check: false,
      clearLogs: false,
      move: false,
      autoDns: false,
      startup: false,
    },
    busyServers: new Set(),
    busyRules: new Set(),
    restarting: false,
    uninstalled: false,
    reloadScheduled: false,
    dialog: { open: false, submitting: false, returnFocus: null, onClose: null },
    timers: { state: 0, logs: 0 },
    signatures: { servers: "", rules: "", banners: "" },
  };

  const sectionOf = (name) => (ui.data && ui.data[name] && typeof ui.data[name] === "object" ? ui.data[name] : {});
  const listOf = (name) => (ui.data && Array.isArray(ui.data[name]) ? ui.data[name] : []);

  // ---------------------------------------------------------------------------------------------
  // Connection handling and actions

  function setConnectionLost(message) {
    ui.connectionLost = true;
    ui.connectionMessage = message;
    renderBanners();
    renderLiveDot();
  }

  function handleConnectionError(err) {
    if (err && err.status === 401) {
      setConnectionLost(MSG.session);
      // Only a page that asked for elevation itself expects the new process and reloads once.
      if (ui.restarting && !ui.reloadScheduled) {
        ui.reloadScheduled = true;
        window.setTimeout(() => window.location.reload(), RELOAD_DELAY_MS);
      }
    } else if (err && err.network) {
      setConnectionLost(MSG.unreachableRestart);
    } else {
      setConnectionLost((err && err.message) || MSG.actionFailed);
    }
  }

  function failAction(err) {
    notify("error", (err && err.message) || MSG.actionFailed);
    if (err && (err.network || err.status === 401)) {
      handleConnectionError(err);
    }
  }

  // Runs one action under its busy flag; the state is fetched again whatever the outcome.
  async function runBusy(flag, work) {
    if (ui.busy[flag]) {
      return;
    }
    ui.busy[flag] = true;
    renderAll();
    try {
      await work();
    } catch (err) {
      failAction(err);
    } finally {
      ui.busy[flag] = false;
      renderAll();
      fetchState(true);
    }
  }

  function post(path, body) {
    return api(path, body === undefined ? { method: "POST" } : { method: "POST", body });
  }

  function flushCache() {
    runBusy("flush", async () => {
      await post("/api/cache/flush");
      notify("success", "Önbellek temizlendi.");
    });
  }

  function checkServers() {
    runBusy("check", async () => {
      await post("/api/servers/check");
      notify("success", "Sunucu testleri tamamlandı.");
    });
  }

  function elevate() {
    runBusy("elevate", async () => {
      await post("/api/system/elevate");
      ui.restarting = true;
      notify("info", "Yönetici olarak yeniden başlatılıyor. Yeni pencere açılana kadar bekleyin.");
    });
  }

  function restoreDNS() {
    runBusy("restore", async () => {
      await post("/api/system/restore-dns");
      notify("success", "DNS ayarları geri yüklendi.");
    });
  }

  function install() {
    if (!ui.data || !sectionOf("runtime").is_admin) {
      notify("info", "Program Files kurulumu için MovraDNS'i yönetici olarak yeniden başlatın.");
      return;
    }
    runBusy("install", async () => {
      await post("/api/system/install");
      notify(
        "success",
        "MovraDNS Program Files dizinine kuruldu. Yeni kopyayı kullanmak için uygulamayı yeniden başlatın.",
      );
    });
  }

  async function uninstall() {
    if (!ui.data || !sectionOf("runtime").is_admin) {
      notify("info", "MovraDNS'i kaldırmak için yönetici olarak yeniden başlatın.");
      return;
    }
    const ok = await confirmDialog({
      title: "MovraDNS'i kaldır",
      message:
        "MovraDNS bu bilgisayardan kaldırılsın mı? Sistem DNS ayarları geri yüklenir; başlangıç görevi, Başlat Menüsü kısayolu ve program klasörü silinir. Veri dizini (yapılandırma ve kayıtlar) korunur. Ardından uygulama kapanır.",
      confirmLabel: "Kaldır",
      danger: true,
    });
    if (!ok) {
      return;
    }
    runBusy("uninstall", async () => {
      await post("/api/system/uninstall");
      ui.uninstalled = true;
      notify("success", "MovraDNS kaldırıldı. Uygulama kapanıyor; veri dizini korundu.");
    });
  }

  function renderUninstallButton(button) {
    const allowed = !!ui.data && !!sectionOf("runtime").is_admin;
    button.textContent = ui.busy.uninstall ? "Kaldırılıyor…" : ui.uninstalled ? "Kaldırıldı" : "Kaldır";
    button.disabled = ui.busy.uninstall || ui.uninstalled || !allowed;
    if (allowed || !ui.data) {
      button.removeAttribute("title");
    } else {
      button.title = "Yönetici izni gerekir";
    }
  }

  function clearLogs() {
    runBusy("clearLogs", async () => {
      const answer = await api("/api/logs", { method: "DELETE" });
      // A log answer already on its way belongs to the old store and is dropped.
      ui.logGeneration += 1;
      ui.logs = [];
      if (answer && isNum(answer.last_seq)) {
        ui.lastSeq = answer.last_seq;
      }
      ui.logsNeedRedraw = true;
      renderLogs();
      notify("success", "Canlı kayıtlar temizlendi.");
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Polling loops

  async function fetchState(force) {
    if (ui.stateInFlight > 0 && !force) {
      return;
    }
    const number = ++ui.stateCounter;
    ui.stateInFlight += 1;
    try {
      const state = await api("/api/state");
      if (number < ui.stateApplied) {
        return; // an answer to a later request was already applied
      }
      ui.stateApplied = number;
      if (!state || typeof state !== "object") {
        throw new ApiError(MSG.actionFailed, 0, false);
      }
      ui.data = state;
      ui.connectionLost = false;
      ui.connectionMessage = "";
      renderAll();
    } catch (err) {
      if (number >= ui.stateApplied) {
        handleConnectionError(err);
      }
    } finally {
      ui.stateInFlight -= 1;
    }
  }

  async function fetchLogs(redraw) {
    if (redraw) {
      ui.logsNeedRedraw = true;
    }
    if (ui.logsBusy) {
      return;
    }
    ui.logsBusy = true;
    const generation = ui.logGeneration;
    try {
      const answer = await api("/api/logs?after=" + encodeURIComponent(String(ui.lastSeq)));
      if (generation !== ui.logGeneration) {
        return; // cleared meanwhile
      }
      const list = answer && Array.isArray(answer.logs) ? answer.logs : [];
      const fresh = list.filter((e) => e && isNum(e.seq) && e.seq > ui.lastSeq);
      let last = ui.lastSeq;
      if (answer && isNum(answer.last_seq) && answer.last_seq > last) {
        last = answer.last_seq;
      }
      for (const entry of fresh) {
        last = Math.max(last, entry.seq);
      }
      if (fresh.length > 0) {
        ui.logs.push(...fresh);
        if (ui.logs.length > MAX_LOGS) {
          ui.logs.splice(0, ui.logs.length - MAX_LOGS);
        }
        ui.logsNeedRedraw = true;
      }
      ui.lastSeq = last;
      if (ui.logsNeedRedraw) {
        renderLogs();
      }
    } catch (err) {
      if (generation === ui.logGeneration) {
        handleConnectionError(err);
      }
    } finally {
      ui.logsBusy = false;
    }
  }

  const pollDelay = (visibleMs) => (document.hidden ? HIDDEN_INTERVAL_MS : visibleMs);

  // Each loop keeps a single pending timer, so running it early never doubles it.
  async function stateLoop() {
    window.clearTimeout(ui.timers.state);
    await fetchState(false);
    window.clearTimeout(ui.timers.state);
    ui.timers.state = window.setTimeout(stateLoop, pollDelay(STATE_INTERVAL_MS));
  }

  async function logsLoop() {
    window.clearTimeout(ui.timers.logs);
    await fetchLogs(false);
    window.clearTimeout(ui.timers.logs);
    ui.timers.logs = window.setTimeout(logsLoop, pollDelay(LOGS_INTERVAL_MS));
  }

  function refreshAll() {
    fetchState(true);
    fetchLogs(true);
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering: shell

  function renderAll() {
    renderShell();
    renderBanners();
    renderStatus();
    renderServers();
    renderRules();
    renderSettings();
  }

  function renderShell() {
    const runtime = sectionOf("runtime");
    setText("app-version", "v" + textOr(runtime.version, "1.0.0"));
    const count = (list) => `${list.filter((x) => x && x.enabled).length}/${list.length}`;
    setText("count-servers", count(listOf("servers")));
    setText("count-rules", count(listOf("rules")));

    const flush = $("btn-flush");
    flush.disabled = ui.busy.flush;
    renderLiveDot();
  }

  function renderLiveDot() {
    const dot = $("live-dot");
    const state = ui.connectionLost ? "lost" : ui.data ? "live" : "wait";
    dot.dataset.state = state;
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering: banners

  function sentence(textValue) {
    return /[.!?]$/.test(textValue) ? textValue : textValue + ".";
  }

  function bannerList() {
    if (ui.restarting) {
      return [
        {
          kind: "info",
          title: "Yeniden başlatılıyor",
          text: "Yönetici oturumu başlatılıyor. Yeni oturum hazır olduğunda bu sayfa yenilenecek.",
        },
      ];
    }
    if (ui.connectionLost) {
      return [
        {
          kind: "error",
          title: "Bağlantı sorunu",
          text: ui.connectionMessage || MSG.unreachable,
          button: { label: "Sayfayı Yenile", action: "reload" },
        },
      ];
    }
    if (!ui.data) {
      return [];
    }
    const runtime = sectionOf("runtime");
    const autoDNS = sectionOf("auto_dns");
    const startup = sectionOf("startup");
    const items = [];

    if (runtime.config_error) {
      items.push({ kind: "error", title: "Yapılandırma yüklenemedi", text: runtime.config_error });
    }
    if (runtime.data_dir_fallback) {
      const temporary = !!runtime.data_dir_temporary;
      items.push({
        kind: "warning",
        title: "Veri dizini erişilemedi",
        text:
          "Birincil veri dizini (" +
          textOr(runtime.data_dir_primary) +
          ") kullanılamadı. " +
          (temporary ? "Geçici" : "Alternatif") +
          " veri dizini kullanılıyor: " +
          textOr(runtime.data_dir) +
          ". " +
          (temporary ? "Ayarlar kalıcı olmayabilir. " : "") +
          "Sistem DNS yönlendirmesi bu modda devre dışıdır. Dizin izinlerini kontrol edin veya yönetici olarak yeniden başlatmayı deneyin.",
        button: { label: "Tanılamayı Aç", action: "diagnostics" },
      });
    }
    if (runtime.fallback_used) {
      const parts = [
        runtime.fallback_reason
          ? sentence(runtime.fallback_reason)
          : "Birincil DNS adresi kullanılamadı.",
      ];
      if (runtime.fallback_owner) {
        parts.push("Port sahibi: " + runtime.fallback_owner + ".");
      }
      parts.push(
        "DNS " +
          textOr(runtime.effective_dns_addr) +
          " üzerinden çalışıyor; sistem DNS yönlendirmesi bu modda kullanılamaz.",
      );
      items.push({ kind: "warning", title: "Yedek port etkin", text: parts.join(" ") });
    }
    if (runtime.is_admin === false) {
      items.push({
        kind: "warning",
        title: "Sistem DNS yönlendirmesi yönetici izni gerektirir.",
        text: "53 portu ve ağ bağdaştırıcısı ayarları için MovraDNS'i yönetici olarak yeniden başlatın.",
        button: {
          label: ui.busy.elevate ? "İzin isteniyor…" : "Yönetici Olarak Yeniden Başlat",
          action: "elevate",
          disabled: ui.busy.elevate,
        },
      });
    }
    if (autoDNS.error) {
      items.push({
        kind: "error",
        title: "Sistem DNS hatası",
        text: autoDNS.error,
        button: { label: "DNS Ayarlarını Geri Yükle", action: "restore", disabled: ui.busy.restore },
      });
    }
    if (startup.error) {
      items.push({ kind: "warning", title: "Başlangıç ayarı", text: startup.error });
    }
    const servers = listOf("servers");
    if (ui.data.initialized && !servers.some((s) => s && s.enabled)) {
      items.push(
        servers.length === 0
          ? {
              kind: "warning",
              title: "DNS sunucusu eklenmedi",
              text: "Henüz sunucu eklenmedi. MovraDNS hiçbir sunucuyu otomatik eklemez; bir DoH, DoT veya UDP sunucusu ekleyin.",
              button: { label: "Sunucuları Aç", action: "servers" },
            }
          : {
              kind: "warning",
              title: "Etkin upstream yok",
              text: "Tüm sunucular pasif olduğunda DNS sorguları SERVFAIL döner.",
              button: { label: "Sunucuları Aç", action: "servers" },
            },
      );
    }
    return items;
  }

  const BANNER_ACTIONS = {
    reload: () => window.location.reload(),
    diagnostics: () => {
      selectTab("settings");
      const block = $("diagnostics");
      if (block) {
        block.scrollIntoView({ block: "start" });
      }
    },
    elevate: () => elevate(),
    restore: () => restoreDNS(),
    servers: () => selectTab("servers"),
  };

  // Banners are rebuilt only when their content changes, so a screen reader does not hear
  // them again on every poll and a focused banner button keeps its focus.
  function renderBanners() {
    const items = bannerList();
    const signature = JSON.stringify(items);
    if (signature === ui.signatures.banners) {
      return;
    }
    ui.signatures.banners = signature;
    const container = $("banners");
    rebuildKeepingFocus(container, () => {
      container.replaceChildren(
        ...items.map((b) =>
          el(
            "div",
            {
              class: `banner banner-${b.kind}`,
              role: b.kind === "error" ? "alert" : "status",
            },
            el("strong", { class: "banner-title", text: b.title }),
            el("span", { class: "banner-text", text: b.text }),
            b.button
              ? el("button", {
                  type: "button",
                  class: "btn btn-small",
                  text: b.button.label,
                  disabled: !!b.button.disabled,
                  "data-key": "banner:" + b.button.action,
                  onclick: BANNER_ACTIONS[b.button.action],
                })
              : null,
          ),
        ),
      );
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering: status tab

  function listenerText(runtime) {
    let out = textOr(runtime.effective_dns_addr);
    if (runtime.fallback_used) {
      out += " (yedek port)";
    }
    if (runtime.ipv6_bound) {
      out += " · IPv6";
    }
    return out;
  }

  function systemDNSWord(autoDNS) {
    if (autoDNS.active) {
      return "Yönlendirildi";
    }
    return autoDNS.desired ? "Bekliyor" : "Kapalı";
  }

  function installText(runtime) {
    if (runtime.running_installed) {
      return "Program Files'ta çalışıyor";
    }
    if (runtime.installed) {
      return "Program Files'ta kurulu; bu oturum kaynak kopyadan çalışıyor";
    }
    return "Kurulmadı";
  }

  function renderInstallButton(button) {
    if (!ui.data) {
      button.hidden = false;
      button.textContent = "Kur";
      button.disabled = ui.busy.install;
      return;
    }
    const runtime = sectionOf("runtime");
    button.hidden = !!runtime.running_installed;
    if (ui.busy.install) {
      button.textContent = "Kuruluyor…";
    } else {
      button.textContent = runtime.installed ? "Kurulumu Güncelle" : "Program Files'a Kur";
    }
    const allowed = !!runtime.is_admin;
    button.disabled = ui.busy.install || !allowed;
    if (allowed) {
      button.removeAttribute("title");
    } else {
      button.title = "Yönetici izni gerekir";
    }
  }

  function setMetric(id, value, note) {
    setText(id, value);
    const noteNode = $(id).parentElement.querySelector(".metric-note");
    if (noteNode.textContent !== note) {
      noteNode.textContent = note;
    }
  }

  function renderStatus() {
    for (const id of ["btn-restore-status", "btn-restore-settings"]) {
      $(id).disabled = ui.busy.restore;
    }
    renderInstallButton($("btn-install-status"));
    if (!ui.data) {
      return;
    }
    const runtime = sectionOf("runtime");
    const autoDNS = sectionOf("auto_dns");
    const startup = sectionOf("startup");
    const best = sectionOf("best");
    const metrics = sectionOf("metrics");
    const cache = sectionOf("cache");

    // Metric strip.
    const queries = metrics.queries;
    setMetric("metric-queries", fmtInt(queries), "");
    const hits = (metrics.cache_hits || 0) + (metrics.stale_hits || 0);
    const lookups = hits + (metrics.cache_misses || 0);
    let cacheNote = `${fmtInt(cache.entries)} / ${fmtInt(cache.max_entries)} kayıt`;
    if (metrics.stale_hits > 0) {
      cacheNote += ` · ${fmtInt(metrics.stale_hits)} stale`;
    }
    setMetric("metric-hit-rate", lookups > 0 ? fmtPercent(hits / lookups) : "—", cacheNote);
    setMetric(
      "metric-errors",
      fmtInt(metrics.errors),
      queries > 0 ? `${fmtInt(metrics.completed)} yanıtlandı` : "",
    );
    setMetric("metric-blocked", fmtInt(metrics.blocked), "");

    // Service panel.
    setText("st-listener", listenerText(runtime));
    setText("st-admin", runtime.is_admin ? "Yönetici" : "Standart kullanıcı");
    const word = systemDNSWord(autoDNS);
    const sysdns = $("st-sysdns");
    setText("st-sysdns", word);
    sysdns.className = "pill pill-" + (autoDNS.active ? "good" : autoDNS.desired ? "warn" : "plain");
    let detail = "";
    if (autoDNS.active) {
      detail = (autoDNS.adapter_names || []).join(", ");
    } else if (autoDNS.error) {
      detail = autoDNS.error;
    } else if (!autoDNS.compatible) {
      detail = autoDNS.reason || "Yönetici izni gerekir";
    } else if (autoDNS.desired) {
      detail = "Sistem DNS yönlendirmesi bekliyor";
    }
    $("st-sysdns-detail").textContent = detail;

    const servers = listOf("servers");
    let bestText;
    if (best.available) {
      bestText =
        textOr(best.name) + " · " + (best.has_rtt ? fmtMs(best.rtt_ms) : "ölçüm bekleniyor");
    } else {
      bestText = servers.length > 0 ? "Sağlıklı sunucu yok" : "Sunucu eklenmedi";
    }
    setText("st-best", bestText);
    setText("st-adapters", (autoDNS.adapter_names || []).join(", "));

    // Installation panel.
    setText("st-install", installText(runtime));
    setText("st-exe", baseName(runtime.exe_path), textOr(runtime.exe_path, ""));
    setText(
      "st-startup",
      startup.configured ? "Task Scheduler (ONLOGON, HIGHEST, gizli)" : "Kapalı",
    );
    const target = $("st-startup-target");
    target.textContent = startup.target ? baseName(startup.target) : "";
    target.title = startup.target || "";
    setText("st-datadir", runtime.data_dir);
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering: servers tab

  function serverDetail(server) {
    if (!server.enabled) {
      return "Kullanıcı tarafından kapatıldı";
    }
    if (server.role === "offline") {
      return server.last_error ? cut(server.last_error, 96) : "Ardışık hatalar";
    }
    if (server.consecutive_failures > 0) {
      return `${fmtInt(server.consecutive_failures)} ardışık hata`;
    }
    return server.role === "active" ? "Auto-Best" : "Hazır";
  }

  function switchInput(enabled, key, busy, onChange) {
    const label = enabled ? "Pasifleştir" : "Etkinleştir";
    return el("input", {
      type: "checkbox",
      class: "switch",
      role: "switch",
      checked: !!enabled,
      disabled: !!busy,
      "aria-label": label,
      title: label,
      "data-key": key,
      onchange: onChange,
    });
  }

  function serverRow(server) {
    const id = String(server.id);
    const meta = [];
    if (Array.isArray(server.bootstrap) && server.bootstrap.length > 0) {
      meta.push("Bootstrap: " + server.bootstrap.join(", "));
    }
    const checked = parseTime(server.last_checked_at);
    if (checked) {
      meta.push("son test " + clock(checked));
    }
    const total = (server.successes || 0) + (server.failures || 0);
    const role = ROLES[server.role] || { label: textOr(server.role), tone: "plain" };
    const detail = cut(serverDetail(server), 100);
    const tooltip = server.last_error || serverDetail(server);

    return el(
      "tr",
      { "data-id": id, class: server.enabled ? null : "row-muted" },
      el(
        "td",
        { class: "cell-server" },
        el(
          "div",
          { class: "cell-title" },
          el("span", { class: "proto", text: protocolLabel(server.protocol) }),
          el("span", { class: "name", text: textOr(server.name) }),
        ),
        el("div", { class: "cell-sub mono", text: textOr(server.address) }),
        meta.length ? el("div", { class: "cell-meta", text: meta.join(" · ") }) : null,
      ),
      el(
        "td",
        { class: "cell-stat" },
        el("div", { class: "stat-value", text: server.has_rtt ? fmtMs(server.rtt_ms) : "—" }),
        el("div", { class: "stat-note", text: server.has_rtt ? "EWMA" : "ölçüm yok" }),
      ),
      el(
        "td",
        { class: "cell-stat" },
        el("div", {
          class: "stat-value",
          text: total > 0 ? fmtPercent(server.success_rate) : "—",
        }),
        el("div", {
          class: "stat-note",
          text: total > 0 ? `${fmtInt(server.successes || 0)}/${fmtInt(total)}` : "test yok",
        }),
      ),
      el(
        "td",
        { class: "cell-state" },
        badge(role.label, role.tone),
        el("div", { class: "cell-meta", text: detail, title: tooltip }),
      ),
      el(
        "td",
        { class: "col-actions" },
        el(
          "div",
          { class: "row-actions" },
          switchInput(server.enabled, id + ":toggle", ui.busyServers.has(id), (e) =>
            toggleServer(server, e.currentTarget),
          ),
          el("button", {
            type: "button",
            class: "btn btn-small",
            text: "Düzenle",
            "data-key": id + ":edit",
            onclick: () => openServerDialog(server),
          }),
          el("button", {
            type: "button",
            class: "btn btn-small btn-danger-ghost",
            text: "Sil",
            "data-key": id + ":delete",
            onclick: () => deleteServer(server),
          }),
        ),
      ),
    );
  }

  function renderServers() {
    $("btn-check").disabled = ui.busy.check;
    $("btn-check").textContent = ui.busy.check ? "Test ediliyor…" : "Şimdi Test Et";
    const servers = listOf("servers");
    const signature = JSON.stringify([!!ui.data, servers, [...ui.busyServers]]);
    if (signature === ui.signatures.servers) {
      return;
    }
    ui.signatures.servers = signature;
    const has = servers.length > 0;
    $("servers-wrap").hidden = !has;
    // Before the first state nothing is known, so neither the table nor the empty text shows.
    $("servers-empty").hidden = has || !ui.data;
    const body = $("servers-table").tBodies[0];
    rebuildKeepingFocus(body, () => body.replaceChildren(...servers.map(serverRow)));
  }

  function serverBody(server, enabled) {
    return {
      name: server.name || "",
      protocol: server.protocol || "",
      address: server.address || "",
      bootstrap: Array.isArray(server.bootstrap) ? server.bootstrap : [],
      enabled,
    };
  }

  async function toggleServer(server, input) {
    const id = String(server.id);
    const enabled = input.checked;
    const body = $("servers-table").tBodies[0];
    if (document.activeElement === input) {
      pendingFocus = { root: body, key: input.dataset.key };
    }
    input.disabled = true;
    ui.busyServers.add(id);
    try {
      await api(serverPath(id), { method: "PUT", body: serverBody(server, enabled) });
      notify(
        "success",
        textOr(server.name, "") + (enabled ? " etkinleştirildi." : " pasifleştirildi."),
      );
    } catch (err) {
      input.checked = !enabled;
      failAction(err);
    } finally {
      ui.busyServers.delete(id);
      input.disabled = false;
      renderServers();
      if (pendingFocus && pendingFocus.root === body && focusIsFree()) {
        restoreFocus(body, pendingFocus.key);
      }
      fetchState(true);
    }
  }

  // Asks first; on confirmation deletes the record at path and says so.
  async function deleteConfirmed(title, message, path, done) {
    const ok = await confirmDialog({ title, message, confirmLabel: "Sil", danger: true });
    if (!ok) {
      return;
    }
    try {
      await api(path, { method: "DELETE" });
      notify("success", done);
    } catch (err) {
      failAction(err);
    } finally {
      fetchState(true);
    }
  }

  function deleteServer(server) {
    return deleteConfirmed(
      "Sunucuyu sil",
      `"${textOr(server.name, "")}" sunucusu silinsin mi?`,
      serverPath(String(server.id)),
      "Sunucu silindi.",
    );
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering: rules tab

  function patternKind(pattern) {
    if (pattern === "*") {
      return "Tüm alan adları";
    }
    if (pattern.startsWith("*.")) {
      return "Alt alan adları + kök";
    }
    return pattern.includes("*") ? "Joker desen" : "Tam eşleşme";
  }

  function ruleTarget(rule) {
    if (rule.action === "server") {
      const server = listOf("servers").find((s) => s && s.id === rule.server_id);
      return [
        badge("Sunucu", "info"),
        el("div", { class: "cell-title-text", text: server ? textOr(server.name) : "Bilinmeyen sunucu" }),
        server ? el("div", { class: "cell-sub mono", text: textOr(server.address) }) : null,
      ];
    }
    if (rule.action === "block") {
      return [
        badge("Block", "bad"),
        el("div", {
          class: "cell-title-text",
          text: rule.block_mode === "empty" ? "Boş yanıt (NOERROR)" : "NXDOMAIN",
        }),
      ];
    }
    return [badge("Auto-Best", "accent"), el("div", { class: "cell-title-text", text: "Havuz" })];
  }

  function ruleRow(rule, index, count) {
    const id = String(rule.id);
    const moving = ui.busy.move;
    return el(
      "tr",
      { "data-id": id, class: rule.enabled ? null : "row-muted" },
      el(
        "td",
        { class: "cell-order" },
        el(
          "div",
          { class: "order" },
          el("span", { class: "order-num", text: "#" + (index + 1) }),
          el("button", {
            type: "button",
            class: "icon-btn icon-btn-small",
            text: "↑",
            "aria-label": "Yukarı taşı",
            title: "Yukarı taşı",
            disabled: index === 0 || moving,
            "data-key": id + ":up",
            onclick: () => moveRule(rule, "up"),
          }),
          el("button", {
            type: "button",
            class: "icon-btn icon-btn-small",
            text: "↓",
            "aria-label": "Aşağı taşı",
            title: "Aşağı taşı",
            disabled: index === count - 1 || moving,
            "data-key": id + ":down",
            onclick: () => moveRule(rule, "down"),
          }),
        ),
      ),
      el(
        "td",
        null,
        el("div", { class: "cell-title-text mono", text: textOr(rule.pattern) }),
        el("div", { class: "cell-meta", text: patternKind(String(rule.pattern || "")) }),
      ),
      el("td", { class: "cell-target" }, ruleTarget(rule)),
      el(
        "td",
        null,
        el(
          "div",
          { class: "state-switch" },
          switchInput(rule.enabled, id + ":toggle", ui.busyRules.has(id), (e) =>
            toggleRule(rule, e.currentTarget),
          ),
          el("span", { class: "state-word", text: rule.enabled ? "Etkin" : "Pasif" }),
        ),
      ),
      el(
        "td",
        { class: "col-actions" },
        el(
          "div",
          { class: "row-actions" },
          el("button", {
            type: "button",
            class: "btn btn-small",
            text: "Düzenle",
            "data-key": id + ":edit",
            onclick: () => openRuleDialog(rule),
          }),
          el("button", {
            type: "button",
            class: "btn btn-small btn-danger-ghost",
            text: "Sil",
            "data-key": id + ":delete",
            onclick: () => deleteRule(rule),
          }),
        ),
      ),
    );
  }

  function renderRules() {
    const rules = listOf("rules");
    const servers = listOf("servers").map((s) => [s.id, s.name, s.address]);
    const signature = JSON.stringify([!!ui.data, rules, servers, [...ui.busyRules], ui.busy.move]);
    if (signature === ui.signatures.rules) {
      return;
    }
    ui.signatures.rules = signature;
    const has = rules.length > 0;
    $("rules-wrap").hidden = !has;
    $("rules-empty").hidden = has || !ui.data;
    const body = $("rules-table").tBodies[0];
    rebuildKeepingFocus(body, () =>
      body.replaceChildren(...rules.map((rule, i) => ruleRow(rule, i, rules.length))),
    );
  }

  // The body the API expects: fields that do not apply to the action are sent empty.
  function ruleBody(fields) {
    const action = fields.action || "auto";
    return {
      pattern: fields.pattern || "",
      action,
      server_id: action === "server" ? fields.server_id || "" : "",
      block_mode: action === "block" ? fields.block_mode || "nxdomain" : "",
      enabled: !!fields.enabled,
    };
  }

  async function toggleRule(rule, input) {
    const id = String(rule.id);
    const enabled = input.checked;
    const body = $("rules-table").tBodies[0];
    if (document.activeElement === input) {
      pendingFocus = { root: body, key: input.dataset.key };
    }
    input.disabled = true;
    ui.busyRules.add(id);
    try {
      await api(rulePath(id), { method: "PUT", body: ruleBody({ ...rule, enabled }) });
      notify("success", "Kural " + (enabled ? "etkinleştirildi." : "pasifleştirildi."));
    } catch (err) {
      input.checked = !enabled;
      failAction(err);
    } finally {
      ui.busyRules.delete(id);
      input.disabled = false;
      renderRules();
      if (pendingFocus && pendingFocus.root === body && focusIsFree()) {
        restoreFocus(body, pendingFocus.key);
      }
      fetchState(true);
    }
  }

  function moveRule(rule, direction) {
    runBusy("move", async () => {
      await post(rulePath(String(rule.id)) + "/move", { direction });
    });
  }

  function deleteRule(rule) {
    return deleteConfirmed(
      "Kuralı sil",
      `"${textOr(rule.pattern, "")}" kuralı silinsin mi?`,
      rulePath(String(rule.id)),
      "Kural silindi.",
    );
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering: live log tab

  function logMatches(entry, search, outcome) {
    if (outcome && entry.cache !== outcome) {
      return false;
    }
    if (!search) {
      return true;
    }
    const haystack = [
      entry.domain,
      entry.qtype,
      entry.server,
      entry.cache,
      entry.rcode,
      entry.rule,
      entry.detail,
    ]
      .filter((v) => v !== undefined && v !== null)
      .join(" ")
      .toLowerCase();
    return haystack.includes(search);
  }

  function logRow(entry) {
    const time = parseTime(entry.time);
    const serverCell = el("td", { class: "cell-server-log" }, el("div", { text: textOr(entry.server) }));
    if (entry.rule) {
      serverCell.append(el("div", { class: "cell-meta", text: "kural: " + entry.rule }));
    }
    if (entry.cache === "ERROR" && entry.detail) {
      serverCell.append(
        el("div", { class: "cell-meta cell-error", text: cut(entry.detail, 90), title: entry.detail }),
      );
    }
    const outcome = textOr(entry.cache);
    const rcode = textOr(entry.rcode);
    return el(
      "tr",
      null,
      el("td", { class: "mono nowrap", text: time ? clockMs(time) : "—" }),
      el("td", { class: "mono cell-domain", text: textOr(entry.domain) }),
      el("td", { class: "mono", text: textOr(entry.qtype) }),
      serverCell,
      el("td", { class: "mono num nowrap", text: fmtMs(entry.duration_ms) }),
      el("td", null, badge(outcome, OUTCOME_TONES[outcome] || "plain")),
      el("td", null, badge(rcode, RCODE_TONES[rcode] || "plain")),
    );
  }

  // Drawing waits until the tab is shown; switching to it asks for a redraw.
  function renderLogs() {
    if (ui.activeTab !== "logs") {
      ui.logsNeedRedraw = true;
      return;
    }
    ui.logsNeedRedraw = false;
    const search = ui.logSearch.trim().toLowerCase();
    const outcome = ui.logOutcome;
    const shown = [];
    for (let i = ui.logs.length - 1; i >= 0; i -= 1) {
      if (logMatches(ui.logs[i], search, outcome)) {
        shown.push(ui.logs[i]);
      }
    }
    const total = ui.logs.length;
    $("log-count").textContent =
      shown.length === total
        ? `${fmtInt(total)} kayıt`
        : `${fmtInt(shown.length)} / ${fmtInt(total)} kayıt`;
    const body = $("log-table").tBodies[0];
    if (shown.length === 0) {
      const filtered = search !== "" || outcome !== "";
      body.replaceChildren(
        el(
          "tr",
          { class: "empty-row" },
          el("td", {
            colspan: "7",
            text: filtered ? "Filtreyle eşleşen kayıt yok." : "Henüz sorgu kaydı yok.",
          }),
        ),
      );
      return;
    }
    body.replaceChildren(...shown.map(logRow));
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering: settings tab

  function renderSettings() {
    const autoDNS = sectionOf("auto_dns");
    const startup = sectionOf("startup");
    const runtime = sectionOf("runtime");
    const has = !!ui.data;

    // Windows integration switches act at once; their shown value follows the state.
    const autoSwitch = $("auto-dns-switch");
    if (!ui.busy.autoDns) {
      autoSwitch.checked = !!autoDNS.desired;
    }
    autoSwitch.disabled = !has || ui.busy.autoDns || !autoDNS.compatible;
    let autoHint;
    if (ui.busy.autoDns) {
      autoHint = "Uygulanıyor…";
    } else if (!has) {
      autoHint = "Durum okunuyor…";
    } else if (autoDNS.error) {
      autoHint = autoDNS.error;
    } else if (!autoDNS.compatible) {
      autoHint = autoDNS.reason || "Sistem DNS yönlendirmesi yönetici izni gerektirir";
    } else if (autoDNS.active) {
      const names = autoDNS.adapter_names || [];
      autoHint = "Yönlendirildi" + (names.length ? " · " + names.join(", ") : "");
    } else {
      autoHint = autoDNS.desired ? "Bekliyor" : "Kapalı";
    }
    setText("auto-dns-hint", autoHint);

    const startSwitch = $("startup-switch");
    if (!ui.busy.startup) {
      startSwitch.checked = !!startup.configured;
    }
    startSwitch.disabled = !has || ui.busy.startup || !startup.can_manage;
    let startHint;
    if (!has) {
      startHint = "Durum okunuyor…";
    } else if (startup.error) {
      startHint = startup.error;
    } else if (!startup.can_manage) {
      startHint = startup.configured
        ? "Task Scheduler · yönetici izni gerekir"
        : "Kapalı · açmak için yönetici izni gerekir";
    } else if (!startup.configured) {
      startHint = "Kapalı";
    } else {
      startHint =
        "Task Scheduler · oturum açılışında, gizli" +
        (autoDNS.desired || autoDNS.active ? " · otomatik DNS için etkin" : "");
    }
    setText("startup-hint", startHint);

    setText("set-install-text", has ? installText(runtime) : "—");
    renderInstallButton($("btn-install-settings"));
    renderUninstallButton($("btn-uninstall"));

    if (has) {
      $("network-pending").hidden = !runtime.network_pending;
      renderDiagnostics(runtime, autoDNS);
      renderAppFacts(runtime);
    }

    if (has && (!ui.settingsLoaded || (!ui.settingsDirty && !ui.settingsSaving))) {
      fillSettings();
    }
    renderSaveBar();
  }

  function renderDiagnostics(runtime, autoDNS) {
    setText("dg-admin", runtime.is_admin ? "Yönetici" : "Standart kullanıcı");
    setText("dg-listener", listenerText(runtime));
    let port;
    if (runtime.fallback_used) {
      port = "Yedek: " + textOr(runtime.effective_dns_addr);
      if (runtime.fallback_reason) {
        port += " · " + runtime.fallback_reason;
      }
      if (runtime.fallback_owner) {
        port += " · sahip: " + runtime.fallback_owner;
      }
    } else {
      port = "Birincil: " + textOr(runtime.effective_dns_addr);
    }
    setText("dg-port", port);
    setText(
      "dg-sysdns",
      systemDNSWord(autoDNS) + (autoDNS.error ? " · hata: " + autoDNS.error : ""),
    );
    setText("dg-statefile", runtime.state_path);

    const block = $("dg-datadir");
    block.hidden = !runtime.data_dir_fallback;
    if (runtime.data_dir_fallback) {
      setText("dg-datadir-reason", runtime.data_dir_reason);
      const attempts = Array.isArray(runtime.data_dir_attempts) ? runtime.data_dir_attempts : [];
      const items = attempts.map((a) => {
        let outcome;
        if (a.selected) {
          outcome = a.temporary ? "kullanılıyor (geçici)" : "kullanılıyor";
        } else {
          outcome = a.error || "erişilemedi";
        }
        return el(
          "li",
          { class: a.selected ? "attempt-ok" : "attempt-bad" },
          el("span", { class: "mono", text: textOr(a.label) }),
          el("span", { class: "attempt-outcome", text: outcome }),
        );
      });
      const list = $("dg-datadir-attempts");
      const signature = JSON.stringify(attempts);
      if (list.dataset.signature !== signature) {
        list.dataset.signature = signature;
        list.replaceChildren(...items);
      }
    }
  }

  function renderAppFacts(runtime) {
    setText("ap-version", textOr(runtime.version, "1.0.0"));
    setText("ap-url", runtime.ui_url);
    setText("ap-datadir", runtime.data_dir);
    setText("ap-log", runtime.log_path);
    setText("ap-exe", runtime.exe_path);
    setText("ap-installed", runtime.installed ? textOr(runtime.installed_exe) : "Kurulu değil");
  }

  function fillSettings() {
    const settings = sectionOf("settings");
    const network = sectionOf("network");
    for (const field of NUMBER_FIELDS) {
      const value = field.network ? network[field.key] : settings[field.key];
      $(field.id).value = isNum(value) ? String(value) : "";
    }
    $("set-filter-aaaa").checked = !!settings.filter_aaaa;
    $("set-serve-stale").checked = !!settings.serve_stale;
    $("set-listen-ipv6").checked = !!network.listen_ipv6;
    $("set-listen-addr").value = typeof network.listen_addr === "string" ? network.listen_addr : "";
    $("set-fallback-addr").value =
      typeof network.fallback_addr === "string" ? network.fallback_addr : "";
    ui.settingsLoaded = true;
  }

  function renderSaveBar() {
    let word = "Tüm değişiklikler kaydedildi";
    if (ui.settingsSaving) {
      word = "Kaydediliyor…";
    } else if (ui.settingsDirty) {
      word = "Kaydedilmemiş değişiklikler";
    }
    const node = $("settings-save-state");
    setText("settings-save-state", word);
    node.dataset.state = ui.settingsSaving ? "saving" : ui.settingsDirty ? "dirty" : "saved";
    const save = $("btn-settings-save");
    save.disabled = ui.settingsSaving;
    save.textContent = ui.settingsSaving ? "Kaydediliyor…" : "Kaydet";
    $("btn-settings-reset").disabled = ui.settingsSaving;
  }

  function setSettingsError(message) {
    $("settings-error").textContent = message || "";
  }

  // Reads and checks the form; returns the body to send or an error text.
  function readSettingsForm() {
    const numbers = {};
    for (const field of NUMBER_FIELDS) {
      const raw = $(field.id).value.trim();
      if (raw === "") {
        return { error: field.label + " boş olamaz." };
      }
      const value = /^[+-]?\d+$/.test(raw) ? Number(raw) : NaN;
      if (!Number.isSafeInteger(value) || value < field.min || value > field.max) {
        return {
          error: `${field.label} ${field.min}–${field.max} aralığında bir tam sayı olmalıdır.`,
        };
      }
      numbers[field.key] = value;
    }
    const listen = $("set-listen-addr").value.trim();
    if (listen === "") {
      return { error: "Birincil DNS adresi boş olamaz." };
    }
    const fallback = $("set-fallback-addr").value.trim();
    if (fallback === "") {
      return { error: "Yedek DNS adresi boş olamaz." };
    }
    return {
      body: {
        filter_aaaa: $("set-filter-aaaa").checked,
        rtt_interval_sec: numbers.rtt_interval_sec,
        cache_size: numbers.cache_size,
        min_ttl_sec: numbers.min_ttl_sec,
        max_ttl_sec: numbers.max_ttl_sec,
        serve_stale: $("set-serve-stale").checked,
        stale_ttl_sec: numbers.stale_ttl_sec,
        hedge_ms: numbers.hedge_ms,
        query_timeout_ms: numbers.query_timeout_ms,
        network: {
          listen_addr: listen,
          fallback_addr: fallback,
          listen_ipv6: $("set-listen-ipv6").checked,
          api_port: numbers.api_port,
        },
      },
    };
  }

  async function saveSettings(event) {
    event.preventDefault();
    if (ui.settingsSaving) {
      return;
    }
    const { error, body } = readSettingsForm();
    if (error) {
      setSettingsError(error);
      return;
    }
    setSettingsError("");
    ui.settingsSaving = true;
    renderSaveBar();
    try {
      await api("/api/settings", { method: "PUT", body });
      ui.settingsDirty = false;
      notify("success", "Ayarlar kaydedildi.");
    } catch (err) {
      setSettingsError((err && err.message) || "Ayarlar kaydedilemedi.");
      if (err && (err.network || err.status === 401)) {
        handleConnectionError(err);
        notify("error", err.message || "Ayarlar kaydedilemedi.");
      }
    } finally {
      ui.settingsSaving = false;
      renderSaveBar();
      fetchState(true);
    }
  }

  function resetSettings() {
    ui.settingsDirty = false;
    ui.settingsLoaded = false;
    setSettingsError("");
    if (ui.data) {
      fillSettings();
    }
    renderSaveBar();
  }

  function onSettingsEdit(event) {
    if (!event.target || IMMEDIATE_SWITCHES.has(event.target.id)) {
      return;
    }
    ui.settingsDirty = true;
    setSettingsError("");
    renderSaveBar();
  }

  function toggleAutoDNS(input) {
    const enabled = input.checked;
    runBusy("autoDns", async () => {
      try {
        await post("/api/system/auto-dns", { enabled });
        notify(
          "success",
          enabled
            ? "Sistem DNS yönlendirmesi açıldı."
            : "Sistem DNS yönlendirmesi kapatıldı; ayarlar geri yüklendi.",
        );
      } catch (err) {
        input.checked = !!sectionOf("auto_dns").desired;
        throw err;
      }
    });
  }

  function toggleStartup(input) {
    const enabled = input.checked;
    runBusy("startup", async () => {
      try {
        await post("/api/system/startup", { enabled });
        notify("success", enabled ? "Otomatik başlatma açıldı." : "Otomatik başlatma kapatıldı.");
      } catch (err) {
        input.checked = !!sectionOf("startup").configured;
        throw err;
      }
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Dialogs

  const FOCUSABLE =
    'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

  function dialogFocusables() {
    return Array.from($("dialog").querySelectorAll(FOCUSABLE)).filter(
      (node) => !node.disabled && node.getClientRects().length > 0,
    );
  }

  function openDialog(title, content, onClose) {
    if (ui.dialog.open) {
      closeDialog(true);
    }
    ui.dialog = { open: true, submitting: false, returnFocus: document.activeElement, onClose };
    $("dialog-title").textContent = title;
    $("dialog-body").replaceChildren(content);
    $("dialog-close").disabled = false;
    $("dialog-overlay").hidden = false;
    // The page behind the modal leaves the tab order and the accessibility tree.
    $("app").inert = true;
    const list = dialogFocusables();
    const first = list.find((node) => node.id !== "dialog-close") || list[0];
    if (first) {
      first.focus();
    }
  }

  // Closes the dialog; a user's close is refused while a form in it is being submitted.
  function closeDialog(byCode) {
    if (!ui.dialog.open || (ui.dialog.submitting && !byCode)) {
      return false;
    }
    const { returnFocus, onClose } = ui.dialog;
    ui.dialog = { open: false, submitting: false, returnFocus: null, onClose: null };
    $("dialog-overlay").hidden = true;
    $("app").inert = false;
    $("dialog-body").replaceChildren();
    let target = returnFocus;
    // The opener may have been redrawn meanwhile; find its successor by key.
    if (target && !target.isConnected && target.dataset && target.dataset.key) {
      target = byKey(document, target.dataset.key);
    }
    if (target && target.isConnected && typeof target.focus === "function") {
      target.focus();
    }
    if (onClose) {
      onClose();
    }
    return true;
  }

  function setDialogSubmitting(submitting, submitButton) {
    ui.dialog.submitting = submitting;
    submitButton.disabled = submitting;
    submitButton.textContent = submitting ? "Kaydediliyor…" : "Kaydet";
    $("dialog-close").disabled = submitting;
    for (const node of $("dialog-body").querySelectorAll("[data-cancel]")) {
      node.disabled = submitting;
    }
  }

  let fieldCounter = 0;
  const fieldId = (name) => `dlg-${name}-${++fieldCounter}`;

  // One labelled field; hint text is optional and may be changed later through the returned node.
  function formField(label, control, hintText) {
    const hint = el("p", { class: "hint", id: control.id + "-hint", text: hintText || "" });
    if (hintText !== undefined) {
      control.setAttribute("aria-describedby", hint.id);
    }
    const wrap = el(
      "div",
      { class: "field" },
      el("label", { for: control.id, text: label }),
      control,
      hintText !== undefined ? hint : null,
    );
    return { wrap, hint };
  }

  function switchField(label, control) {
    return el(
      "div",
      { class: "row row-inline" },
      el("div", { class: "row-text" }, el("label", { for: control.id, text: label })),
      control,
    );
  }

  // A form for the dialog: runs submit(), which returns the success text or throws.
  function dialogForm(fields, submit, fallbackError) {
    const errorNode = el("p", { class: "form-error", role: "alert" });
    const submitButton = el("button", { type: "submit", class: "btn btn-accent", text: "Kaydet" });
    const form = el(
      "form",
      { class: "dialog-form", novalidate: true },
      el("div", { class: "fields fields-dialog" }, fields),
      errorNode,
      el(
        "div",
        { class: "dialog-actions" },
        el("button", {
          type: "button",
          class: "btn",
          text: "Vazgeç",
          "data-cancel": true,
          onclick: () => closeDialog(false),
        }),
        submitButton,
      ),
    );
    form.addEventListener("input", () => {
      errorNode.textContent = "";
    });
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (ui.dialog.submitting) {
        return;
      }
      errorNode.textContent = "";
      let work;
      try {
        work = submit();
      } catch (err) {
        errorNode.textContent = err.message; // a check in the page failed; nothing was sent
        return;
      }
      setDialogSubmitting(true, submitButton);
      try {
        const message = await work;
        setDialogSubmitting(false, submitButton);
        closeDialog(true);
        notify("success", message);
      } catch (err) {
        setDialogSubmitting(false, submitButton);
        errorNode.textContent = (err && err.message) || fallbackError;
        if (err && (err.network || err.status === 401)) {
          handleConnectionError(err);
        }
        if (!$("dialog").contains(document.activeElement)) {
          submitButton.focus();
        }
      } finally {
        fetchState(true);
      }
    });
    return form;
  }

  class CheckError extends Error {}

  const splitList = (value) => value.split(/[\s,;]+/).filter(Boolean);

  function openServerDialog(server) {
    const editing = !!server;
    const protocol = editing && PROTOCOLS[server.protocol] ? server.protocol : "doh";

    const name = el("input", {
      type: "text",
      class: "input",
      id: fieldId("name"),
      maxlength: "80",
      required: true,
      autocomplete: "off",
      value: editing ? server.name || "" : "",
    });
    const proto = el(
      "select",
      { class: "input", id: fieldId("protocol") },
      Object.entries(PROTOCOLS).map(([value, p]) =>
        el("option", { value, text: p.label, selected: value === protocol }),
      ),
    );
    const address = el("input", {
      type: "text",
      class: "input mono",
      id: fieldId("address"),
      required: true,
      autocomplete: "off",
      spellcheck: "false",
      value: editing ? server.address || "" : "",
    });
    const bootstrap = el("input", {
      type: "text",
      class: "input mono",
      id: fieldId("bootstrap"),
      autocomplete: "off",
      spellcheck: "false",
      value: editing && Array.isArray(server.bootstrap) ? server.bootstrap.join(", ") : "",
    });
    const enabled = el("input", {
      type: "checkbox",
      class: "switch",
      role: "switch",
      id: fieldId("enabled"),
      checked: editing ? !!server.enabled : true,
    });

    const addressField = formField("Adres", address, "");
    const followProtocol = () => {
      const p = PROTOCOLS[proto.value] || PROTOCOLS.doh;
      address.placeholder = p.placeholder;
      addressField.hint.textContent = p.hint;
    };
    proto.addEventListener("change", followProtocol);
    followProtocol();

    const form = dialogForm(
      [
        formField("Ad", name).wrap,
        formField("Protokol", proto).wrap,
        addressField.wrap,
        formField(
          "Bootstrap IP'leri",
          bootstrap,
          "Virgülle ayırın. Alan adı kullanan sunucularda en az bir IP gerekir.",
        ).wrap,
        switchField("Etkin", enabled),
      ],
      () => {
        const body = {
          name: name.value.trim(),
          protocol: proto.value,
          address: address.value.trim(),
          bootstrap: splitList(bootstrap.value),
          enabled: enabled.checked,
        };
        if (!body.name) {
          throw new CheckError("Sunucu adı boş olamaz.");
        }
        if (!body.address) {
          throw new CheckError("Sunucu adresi boş olamaz.");
        }
        return (async () => {
          if (editing) {
            await api(serverPath(String(server.id)), { method: "PUT", body });
            return "Sunucu güncellendi.";
          }
          await api("/api/servers", { method: "POST", body });
          return "Sunucu eklendi.";
        })();
      },
      "Sunucu kaydedilemedi.",
    );
    openDialog(editing ? "Sunucuyu Düzenle" : "Sunucu Ekle", form);
  }

  function openRuleDialog(rule) {
    const editing = !!rule;
    const servers = listOf("servers");
    const action = editing && ["auto", "server", "block"].includes(rule.action) ? rule.action : "auto";

    const pattern = el("input", {
      type: "text",
      class: "input mono",
      id: fieldId("pattern"),
      required: true,
      autocomplete: "off",
      spellcheck: "false",
      placeholder: "*.example.com",
      value: editing ? rule.pattern || "" : "",
    });
    const target = el(
      "select",
      { class: "input", id: fieldId("action") },
      [
        ["auto", "Auto-Best"],
        ["server", "Belirli sunucu"],
        ["block", "Block"],
      ].map(([value, label]) => el("option", { value, text: label, selected: value === action })),
    );

    const serverOptions = servers.map((s) =>
      el("option", {
        value: String(s.id),
        text: textOr(s.name) + (s.enabled ? "" : " (pasif)"),
        selected: editing && s.id === rule.server_id,
      }),
    );
    const current = editing ? rule.server_id || "" : "";
    if (servers.length === 0) {
      serverOptions.push(el("option", { value: "", text: "Sunucu yok" }));
    } else if (editing && action === "server" && !servers.some((s) => s.id === current)) {
      // The target was deleted: keep nothing chosen so that saving asks for a new one.
      serverOptions.unshift(el("option", { value: "", text: "Bilinmeyen sunucu", selected: true }));
    }
    const server = el("select", { class: "input", id: fieldId("server") }, serverOptions);

    const blockMode = el(
      "select",
      { class: "input", id: fieldId("block") },
      [
        ["nxdomain", "NXDOMAIN"],
        ["empty", "Boş yanıt (NOERROR)"],
      ].map(([value, label]) =>
        el("option", {
          value,
          text: label,
          selected: value === (editing && rule.block_mode === "empty" ? "empty" : "nxdomain"),
        }),
      ),
    );
    const enabled = el("input", {
      type: "checkbox",
      class: "switch",
      role: "switch",
      id: fieldId("enabled"),
      checked: editing ? !!rule.enabled : true,
    });

    const serverField = formField("Sunucu", server).wrap;
    const blockField = formField("Block yanıtı", blockMode).wrap;
    const followTarget = () => {
      serverField.hidden = target.value !== "server";
      blockField.hidden = target.value !== "block";
    };
    target.addEventListener("change", followTarget);
    followTarget();

    const form = dialogForm(
      [
        formField(
          "Alan adı deseni",
          pattern,
          "Tam eşleşme, alt alan adları, joker veya tüm alan adları.",
        ).wrap,
        formField("Hedef", target).wrap,
        serverField,
        blockField,
        switchField("Etkin", enabled),
      ],
      () => {
        const fields = {
          pattern: pattern.value.trim(),
          action: target.value,
          server_id: server.value,
          block_mode: blockMode.value,
          enabled: enabled.checked,
        };
        if (!fields.pattern) {
          throw new CheckError("Alan adı deseni boş olamaz.");
        }
        if (fields.action === "server" && !fields.server_id) {
          throw new CheckError("Hedef sunucu seçin.");
        }
        const body = ruleBody(fields);
        return (async () => {
          if (editing) {
            await api(rulePath(String(rule.id)), { method: "PUT", body });
            return "Kural güncellendi.";
          }
          await api("/api/rules", { method: "POST", body });
          return "Kural eklendi.";
        })();
      },
      "Kural kaydedilemedi.",
    );
    openDialog(editing ? "Kuralı Düzenle" : "Kural Ekle", form);
  }

  // Resolves true only when the confirm button is pressed.
  function confirmDialog({ title = "Onay", message, confirmLabel = "Onayla", danger = false }) {
    return new Promise((resolve) => {
      let confirmed = false;
      const content = el(
        "div",
        { class: "confirm" },
        el("p", { class: "confirm-text", text: message }),
        el(
          "div",
          { class: "dialog-actions" },
          el("button", {
            type: "button",
            class: "btn",
            text: "Vazgeç",
            onclick: () => closeDialog(false),
          }),
          el("button", {
            type: "button",
            class: danger ? "btn btn-danger" : "btn btn-accent",
            text: confirmLabel,
            onclick: () => {
              confirmed = true;
              closeDialog(true);
            },
          }),
        ),
      );
      openDialog(title, content, () => resolve(confirmed));
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Notifications

  function notify(kind, message) {
    const container = $("toasts");
    const toast = el(
      "div",
      { class: `toast toast-${kind}`, role: "status" },
      el("span", { class: "toast-text", text: message }),
    );
    const remove = () => {
      window.clearTimeout(timer);
      toast.remove();
    };
    toast.append(el("button", { type: "button", class: "toast-close", text: "Kapat", onclick: remove }));
    container.append(toast);
    while (container.children.length > MAX_TOASTS) {
      container.firstElementChild.remove(); // the oldest goes first
    }
    const timer = window.setTimeout(remove, kind === "error" ? 7000 : 4000);
  }

  // ---------------------------------------------------------------------------------------------
  // Tabs and keyboard

  function selectTab(name, options = {}) {
    const next = TABS[name] ? name : "status";
    const changed = next !== ui.activeTab;
    ui.activeTab = next;
    for (const tabName of TAB_ORDER) {
      const on = tabName === next;
      const tab = $("tab-" + tabName);
      tab.setAttribute("aria-selected", on ? "true" : "false");
      tab.tabIndex = on ? 0 : -1;
      $("panel-" + tabName).hidden = !on;
    }
    $("page-title").textContent = TABS[next].title;
    $("page-subtitle").textContent = TABS[next].subtitle;
    document.title = `${TABS[next].title} · MovraDNS`;
    if (options.focus) {
      $("tab-" + next).focus();
    }
    if (window.location.hash !== "#" + next) {
      // The first selection replaces the entry; later ones let the back button walk the tabs.
      if (options.initial) {
        window.history.replaceState(null, "", "#" + next);
      } else {
        window.location.hash = next;
      }
    }
    if (next === "logs") {
      ui.logsNeedRedraw = true;
      renderLogs();
    }
    if (changed && !options.initial) {
      window.scrollTo(0, 0);
    }
  }

  function onTabKey(event) {
    const keys = ["ArrowDown", "ArrowRight", "ArrowUp", "ArrowLeft", "Home", "End"];
    if (!keys.includes(event.key)) {
      return;
    }
    event.preventDefault();
    const current = TAB_ORDER.indexOf(ui.activeTab);
    const n = TAB_ORDER.length;
    let index = current;
    if (event.key === "ArrowDown" || event.key === "ArrowRight") {
      index = (current + 1) % n;
    } else if (event.key === "ArrowUp" || event.key === "ArrowLeft") {
      index = (current - 1 + n) % n;
    } else if (event.key === "Home") {
      index = 0;
    } else {
      index = n - 1;
    }
    selectTab(TAB_ORDER[index], { focus: true });
  }

  // Escape closes the dialog and Tab wraps inside it.
  function onDocumentKey(event) {
    if (!ui.dialog.open) {
      return;
    }
    if (event.key === "Escape") {
      event.preventDefault();
      closeDialog(false);
      return;
    }
    if (event.key !== "Tab") {
      return;
    }
    const list = dialogFocusables();
    if (list.length === 0) {
      event.preventDefault();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const active = document.activeElement;
    const inside = $("dialog").contains(active);
    if (event.shiftKey && (active === first || !inside)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !inside)) {
      event.preventDefault();
      first.focus();
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Start-up

  function bindEvents() {
    for (const name of TAB_ORDER) {
      $("tab-" + name).addEventListener("click", () => selectTab(name));
    }
    $("tablist").addEventListener("keydown", onTabKey);
    window.addEventListener("hashchange", () => {
      const name = window.location.hash.slice(1);
      if (TABS[name] && name !== ui.activeTab) {
        selectTab(name);
      }
    });
    document.addEventListener("keydown", onDocumentKey);
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) {
        stateLoop();
        logsLoop();
      }
    });

    $("btn-refresh").addEventListener("click", refreshAll);
    $("btn-flush").addEventListener("click", flushCache);
    $("btn-check").addEventListener("click", checkServers);
    $("btn-add-server").addEventListener("click", () => openServerDialog(null));
    $("btn-add-rule").addEventListener("click", () => openRuleDialog(null));
    $("btn-clear-logs").addEventListener("click", clearLogs);
    $("btn-uninstall").addEventListener("click", uninstall);
    $("dialog-close").addEventListener("click", () => closeDialog(false));

    // Buttons that appear more than once share one action name.
    const actions = {
      "add-server": () => openServerDialog(null),
      "add-rule": () => openRuleDialog(null),
      install,
      restore: restoreDNS,
    };
    for (const button of document.querySelectorAll("button[data-action]")) {
      button.addEventListener("click", () => actions[button.dataset.action]());
    }

    $("log-search").addEventListener("input", (event) => {
      ui.logSearch = event.target.value;
      renderLogs();
    });
    $("log-outcome").addEventListener("change", (event) => {
      ui.logOutcome = event.target.value;
      renderLogs();
    });

    const form = $("settings-form");
    for (const field of NUMBER_FIELDS) {
      const input = $(field.id);
      input.min = String(field.min);
      input.max = String(field.max);
      input.step = String(field.step);
    }
    form.addEventListener("input", onSettingsEdit);
    form.addEventListener("change", onSettingsEdit);
    form.addEventListener("submit", saveSettings);
    $("btn-settings-reset").addEventListener("click", resetSettings);
    $("auto-dns-switch").addEventListener("change", (e) => toggleAutoDNS(e.currentTarget));
    $("startup-switch").addEventListener("change", (e) => toggleStartup(e.currentTarget));
  }

  function start() {
    bindEvents();
    selectTab(window.location.hash.slice(1), { initial: true });
    renderAll();
    renderLogs();
    stateLoop();
    logsLoop();
  }

  start();
})();
