// The settings form: saving, the checks made in the page, server refusals, and how the form
// follows the state (never over an edit in progress).
import assert from 'node:assert/strict';
import { panelTest, eventually, expectAttr, expectContains, expectText } from './harness.mjs';

async function openSettings(p) {
  await p.openTab('Ayarlar');
  // Filled from the state.
  await eventually(async () => assert.equal(await p.page.locator('#set-cache-size').inputValue(), '5000'));
  await expectText(p.page.locator('#settings-save-state'), 'Tüm değişiklikler kaydedildi');
}

panelTest('an edit survives state answers, is saved, and the form follows the state again', async (p) => {
  await openSettings(p);
  const minTTL = p.page.locator('#set-min-ttl');
  await minTTL.fill('60');
  await expectText(p.page.locator('#settings-save-state'), 'Kaydedilmemiş değişiklikler');
  await p.page.locator('#set-filter-aaaa').click();
  // Two state answers after the edit leave it alone.
  await p.nextState();
  await p.nextState();
  assert.equal(await minTTL.inputValue(), '60');
  assert.equal(await p.page.locator('#set-filter-aaaa').isChecked(), true);

  const body = await p.request('PUT', '/api/settings', () => p.page.locator('#btn-settings-save').click());
  assert.deepEqual(body, {
    filter_aaaa: true,
    rtt_interval_sec: 15,
    cache_size: 5000,
    min_ttl_sec: 60,
    max_ttl_sec: 3600,
    serve_stale: true,
    stale_ttl_sec: 43200,
    hedge_ms: 300,
    query_timeout_ms: 4000,
    network: { listen_addr: '127.0.0.1:53', fallback_addr: '127.0.0.1:5353', listen_ipv6: true, api_port: 19850 },
  });
  await p.expectToast('Ayarlar kaydedildi.');
  await expectText(p.page.locator('#settings-save-state'), 'Tüm değişiklikler kaydedildi');
  const saved = (await p.movra.api('GET', '/api/state')).settings;
  assert.equal(saved.min_ttl_sec, 60);
  assert.equal(saved.filter_aaaa, true);

  // No longer dirty: a change made elsewhere shows up.
  await p.movra.api('PUT', '/api/settings', { ...body, min_ttl_sec: 120 });
  await eventually(async () => assert.equal(await minTTL.inputValue(), '120'));
});

panelTest('numbers and addresses are checked in the page and nothing is sent', async (p) => {
  await openSettings(p);
  const cases = [
    ['#set-cache-size', '50', 'Önbellek boyutu 100–200000 aralığında bir tam sayı olmalıdır.'],
    ['#set-cache-size', '', 'Önbellek boyutu boş olamaz.'],
    ['#set-cache-size', '250000', 'Önbellek boyutu 100–200000 aralığında bir tam sayı olmalıdır.'],
    ['#set-min-ttl', '1.5', 'Minimum TTL 0–86400 aralığında bir tam sayı olmalıdır.'],
    ['#set-max-ttl', '0', 'Maksimum TTL 1–604800 aralığında bir tam sayı olmalıdır.'],
    ['#set-stale-ttl', '59', 'Bayat kayıt ömrü 60–604800 aralığında bir tam sayı olmalıdır.'],
    ['#set-rtt-interval', '2', 'RTT kontrol sıklığı 3–3600 aralığında bir tam sayı olmalıdır.'],
    ['#set-hedge-ms', '5001', 'Hedge eşiği 50–5000 aralığında bir tam sayı olmalıdır.'],
    ['#set-query-timeout', '', 'Sorgu zaman aşımı boş olamaz.'],
    ['#set-api-port', '80', 'Arayüz portu 1024–65535 aralığında bir tam sayı olmalıdır.'],
    ['#set-listen-addr', '   ', 'Birincil DNS adresi boş olamaz.'],
    ['#set-fallback-addr', '', 'Yedek DNS adresi boş olamaz.'],
  ];
  const error = p.page.locator('#settings-error');
  for (const [id, value, message] of cases) {
    await p.page.locator('#btn-settings-reset').click();
    await expectText(p.page.locator('#settings-save-state'), 'Tüm değişiklikler kaydedildi');
    await p.page.locator(id).fill(value);
    await p.page.locator('#btn-settings-save').click();
    await expectText(error, message, `${id} = "${value}"`);
  }
  // "Sıfırla" refills from the state and clears the error.
  await p.page.locator('#btn-settings-reset').click();
  await eventually(async () => assert.equal(await p.page.locator('#set-fallback-addr').inputValue(), '127.0.0.1:5353'));
  await expectText(error, '');
  // A state answer after all this, so a late PUT would have been seen.
  await p.nextState();
  assert.deepEqual(p.sent('PUT', '/api/settings'), []);
});

panelTest('a refusal from the service is shown in the form, which stays dirty', async (p) => {
  p.allowHttpStatus(400);
  await openSettings(p);
  await p.page.locator('#set-min-ttl').fill('7200');
  await p.request('PUT', '/api/settings', () => p.page.locator('#btn-settings-save').click());
  await expectContains(p.page.locator('#settings-error'), "maksimum TTL, minimum TTL'den küçük olamaz");
  await expectText(p.page.locator('#settings-save-state'), 'Kaydedilmemiş değişiklikler');
  await p.nextState();
  assert.equal(await p.page.locator('#set-min-ttl').inputValue(), '7200');
  assert.equal((await p.movra.api('GET', '/api/state')).settings.min_ttl_sec, 30);
});

panelTest('a changed network address asks for a restart', async (p) => {
  await openSettings(p);
  const notice = p.page.locator('#network-pending');
  assert.equal(await notice.isVisible(), false);
  await p.page.locator('#set-fallback-addr').fill('127.0.0.1:5354');
  await p.request('PUT', '/api/settings', () => p.page.locator('#btn-settings-save').click());
  await p.expectToast('Ayarlar kaydedildi.');
  await notice.waitFor();
  await expectContains(notice, 'Ağ ayarları değişti. Yeni adresler için MovraDNS\'i yeniden başlatın.');
  await eventually(async () => assert.equal(await p.page.locator('#set-fallback-addr').inputValue(), '127.0.0.1:5354'));
});

// The uninstall button asks first and then calls the uninstall route. The route itself would
// remove this machine's real program folder and log-on entry, so the browser answers it here
// (the route and the removal have tests of their own); the elevation flag is spliced into the
// real state answers.
panelTest('uninstall asks for confirmation, sends one request and then says the program is gone', async (p) => {
  let admin = false;
  await p.page.route('**/api/state', async (route) => {
    const answer = await route.fetch();
    const state = await answer.json();
    state.runtime.is_admin = admin;
    await route.fulfill({ response: answer, json: state });
  });
  let calls = 0;
  await p.page.route('**/api/system/uninstall', async (route) => {
    calls += 1;
    await route.fulfill({ status: 200, json: { ok: true } });
  });
  await p.openTab('Ayarlar');
  const button = p.page.locator('#btn-uninstall');
  await expectContains(p.page.locator('#set-uninstall-text'), 'Veri dizini korunur.');
  // Not elevated: refused in the page.
  await eventually(async () => assert.equal(await button.isDisabled(), true));
  await expectAttr(button, 'title', 'Yönetici izni gerekir');

  admin = true;
  await eventually(async () => assert.equal(await button.isEnabled(), true));
  assert.equal(await button.getAttribute('title'), null);
  await button.click();
  await expectContains(p.dialog, 'MovraDNS bu bilgisayardan kaldırılsın mı?');
  await expectContains(p.dialog, 'Veri dizini (yapılandırma ve kayıtlar) korunur.');
  await p.dialog.getByRole('button', { name: 'Vazgeç' }).click();
  await p.dialog.waitFor({ state: 'detached' });
  await p.nextState();
  assert.equal(calls, 0);
  assert.deepEqual(p.sent('POST', '/api/system/uninstall'), []);

  await button.click();
  await p.request('POST', '/api/system/uninstall', () => p.dialog.getByRole('button', { name: 'Kaldır' }).click());
  await p.expectToast('MovraDNS kaldırıldı. Uygulama kapanıyor; veri dizini korundu.');
  await expectText(button, 'Kaldırıldı');
  assert.equal(await button.isDisabled(), true);
  assert.equal(calls, 1);
});
