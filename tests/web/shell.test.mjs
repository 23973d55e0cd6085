// The page shell: navigation, top bar, banners, the status tab and the connection handling.
import assert from 'node:assert/strict';
import { panelTest, eventually, expectAttr, expectContains, expectText, textOf, WAIT_MS } from './harness.mjs';

const TABS = [
  ['status', 'Durum', 'DNS hizmeti, yetki ve kurulum durumu'],
  ['servers', 'Sunucular', 'DoH, DoT ve UDP upstream havuzu'],
  ['rules', 'Kurallar', 'Öncelik sırasına göre alan adı kuralları'],
  ['logs', 'Canlı Kayıtlar', 'Son DNS sorguları'],
  ['settings', 'Ayarlar', 'Çözümleme, ağ ve Windows entegrasyonu'],
];

// The selected tab, its panel, the title and the fragment agree, and only it is focusable.
async function expectSelected(p, name) {
  await eventually(async () => {
    for (const [id, title, subtitle] of TABS) {
      const tab = p.page.locator(`#tab-${id}`);
      const selected = id === name;
      assert.equal(await tab.getAttribute('aria-selected'), String(selected), `tab ${id}`);
      assert.equal(await tab.getAttribute('tabindex'), selected ? '0' : '-1', `tabindex of ${id}`);
      assert.equal(await p.page.locator(`#panel-${id}`).isHidden(), !selected, `panel ${id}`);
      if (selected) {
        assert.equal(await textOf(p.page.locator('#page-title')), title);
        assert.equal(await textOf(p.page.locator('#page-subtitle')), subtitle);
      }
    }
    assert.equal(new URL(p.page.url()).hash, `#${name}`);
  }, `tab ${name} selected`);
}

panelTest('a fresh start warns that no server was added; the banner follows the servers', async (p) => {
  await expectText(p.page.locator('#app-version'), 'v1.0.0');
  const none = p.banner('DNS sunucusu eklenmedi');
  await none.waitFor();
  assert.match(await none.getAttribute('class'), /banner-warning/);
  assert.equal(await none.getAttribute('role'), 'status');
  await expectContains(
    none,
    'Henüz sunucu eklenmedi. MovraDNS hiçbir sunucuyu otomatik eklemez; bir DoH, DoT veya UDP sunucusu ekleyin.',
  );
  await expectText(p.page.locator('#tab-servers .nav-count'), '0/0');

  await none.getByRole('button', { name: 'Sunucuları Aç' }).click();
  await expectSelected(p, 'servers');
  await p.page.locator('#servers-empty').waitFor();
  await expectContains(
    p.page.locator('#servers-empty'),
    'Henüz DNS sunucusu eklenmedi. Başlamak için bir DoH, DoT veya UDP sunucusu ekleyin.',
  );

  // Only a disabled server: a different warning; an enabled one: none.
  const server = await p.movra.addServer({ name: 'Yerel', protocol: 'udp', address: p.upstream.address, enabled: false });
  const off = p.banner('Etkin upstream yok');
  await off.waitFor();
  await expectContains(off, 'Tüm sunucular pasif olduğunda DNS sorguları SERVFAIL döner.');
  await none.waitFor({ state: 'detached' });
  await expectText(p.page.locator('#tab-servers .nav-count'), '0/1');

  await p.movra.api('PUT', `/api/servers/${server.id}`, { name: 'Yerel', protocol: 'udp', address: p.upstream.address, enabled: true });
  await off.waitFor({ state: 'detached' });
  await expectText(p.page.locator('#tab-servers .nav-count'), '1/1');
  assert.equal(await p.page.locator('#banners .banner').count(), 0, 'no banner with an enabled server');
});

// A configuration file that could be neither loaded nor set aside: the state names it in
// "runtime"."config_error" (the service's own text, here spliced into the real answer, since a
// test run as root cannot lock a file), and the page shows it first, as an error, until the
// state stops naming it.
panelTest('a configuration file kept untouched is shown as an error banner until it is saved', async (p) => {
  const text =
    'Yapılandırma dosyası yüklenemedi ve yedeklenemedi (config read: open %LOCALAPPDATA%\\MovraDNS\\movradns.config.json: erişim reddedildi). ' +
    'Dosyaya dokunulmadı; MovraDNS bu oturumda varsayılan ayarlarla çalışıyor. İlk değişikliğinizi kaydettiğinizde dosyanın üzerine yazılacak.';
  await p.page.route('**/api/state', async (route) => {
    const answer = await route.fetch();
    const state = await answer.json();
    state.runtime.config_error = text;
    await route.fulfill({ response: answer, json: state });
  });
  const kept = p.banner('Yapılandırma yüklenemedi');
  await kept.waitFor();
  assert.match(await kept.getAttribute('class'), /banner-error/);
  assert.equal(await kept.getAttribute('role'), 'alert');
  await expectContains(kept, text);
  // First among the banners, before the no-server warning of a fresh start.
  await expectContains(p.page.locator('#banners .banner').first(), 'Yapılandırma yüklenemedi');
  await p.banner('DNS sunucusu eklenmedi').waitFor();

  await p.page.unroute('**/api/state');
  await kept.waitFor({ state: 'detached' });
});

panelTest('the tab list moves with the arrow keys, Home and End, and follows the fragment', async (p) => {
  // Started with #rules in the address.
  await expectSelected(p, 'rules');

  await p.page.locator('#tab-rules').focus();
  const steps = [
    ['ArrowDown', 'logs'],
    ['ArrowDown', 'settings'],
    ['ArrowDown', 'status'], // wraps
    ['ArrowUp', 'settings'], // wraps back
    ['Home', 'status'],
    ['End', 'settings'],
    ['ArrowUp', 'logs'],
  ];
  for (const [key, name] of steps) {
    await p.page.keyboard.press(key);
    await expectSelected(p, name);
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), `tab-${name}`, `focus after ${key}`);
  }

  // A fragment change selects its tab; a click writes the fragment.
  await p.page.evaluate(() => {
    location.hash = '#servers';
  });
  await expectSelected(p, 'servers');
  await p.tab('Durum').click();
  await expectSelected(p, 'status');
}, { fragment: '#rules' });

panelTest('the status tab counts queries asked with dig', async (p) => {
  for (const name of ['www.test', 'www.test', 'nx.test']) await p.movra.dig(name);
  await expectText(p.page.locator('#metric-queries'), '3');
  // One hit among three answers from the cache's view: 1 / (1 + 2).
  await expectContains(p.page.locator('#metric-hit-rate'), '33,3');
  await expectText(p.page.locator('#metric-errors'), '0');
  await expectText(p.page.locator('#metric-blocked'), '0');
  const errorsNote = p.page.locator('#metric-errors').locator('xpath=..').locator('.metric-note');
  await expectContains(errorsNote, '3 yanıtlandı');
}, {
  setup: (movra, upstream) => movra.addServer({ name: 'Yerel', protocol: 'udp', address: upstream.address }),
});

panelTest('the top bar flushes the cache, so the next query misses again', async (p) => {
  await p.movra.dig('www.test');
  await p.movra.dig('www.test');
  const body = await p.request('POST', '/api/cache/flush', () =>
    p.page.getByRole('button', { name: 'Önbelleği Temizle' }).click(),
  );
  assert.equal(body, undefined);
  await p.expectToast('Önbellek temizlendi.');
  await p.movra.dig('www.test');
  const { logs } = await p.movra.api('GET', '/api/logs?after=0');
  assert.deepEqual(
    logs.map((l) => l.cache),
    ['MISS', 'HIT', 'MISS'],
  );
}, {
  setup: (movra, upstream) => movra.addServer({ name: 'Yerel', protocol: 'udp', address: upstream.address }),
});

// Each failure of the state poll shows the connection banner with its own text; a good answer
// removes it. A 401 without an elevation request never reloads the page.
const FAILURES = [
  {
    what: '401',
    status: 401,
    reply: (route) =>
      route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"yetkisiz istek"}' }),
    text: 'Oturum yenilendi; sayfayı yenileyin.',
  },
  {
    what: 'a network failure',
    status: 'net::ERR_FAILED',
    reply: (route) => route.abort('failed'),
    text: 'MovraDNS servisine ulaşılamıyor. Uygulama yeniden başlatılıyor olabilir.',
  },
  {
    what: 'a server error',
    status: 500,
    reply: (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"durum okunamadı"}' }),
    text: 'durum okunamadı',
  },
  {
    what: 'an error without text',
    status: 503,
    reply: (route) => route.fulfill({ status: 503, body: '' }),
    text: 'İstek başarısız (HTTP 503).',
  },
];

for (const f of FAILURES) {
  panelTest(`the state poll failing with ${f.what} shows the connection banner`, async (p) => {
    if (typeof f.status === 'number') p.allowHttpStatus(f.status);
    else p.allowed.push(new RegExp(f.status));
    await p.page.evaluate(() => {
      window.notReloaded = true;
    });
    await p.page.route('**/api/state', f.reply);
    const banner = p.banner('Bağlantı sorunu');
    await banner.waitFor();
    assert.equal(await banner.getAttribute('role'), 'alert');
    assert.match(await banner.getAttribute('class'), /banner-error/);
    await expectContains(banner, f.text);
    await banner.getByRole('button', { name: 'Sayfayı Yenile' }).waitFor();
    // The connection banner stands alone: the no-server warning is not drawn beside it.
    assert.equal(await p.page.locator('#banners .banner').count(), 1);

    await p.page.unroute('**/api/state');
    await banner.waitFor({ state: 'detached' });
    await p.banner('DNS sunucusu eklenmedi').waitFor();
    assert.equal(await p.page.evaluate(() => window.notReloaded), true, 'the page was not reloaded');
  });
}

panelTest('an older state answer arriving after a newer one is ignored', async (p) => {
  const server = (await p.movra.api('GET', '/api/state')).servers[0];
  const older = await p.movra.api('GET', '/api/state');
  await p.openTab('Sunucular');
  const nameCell = p.rows('servers-table').first();
  await expectContains(nameCell, 'Eski');

  // The first request is held, the second passes, later ones wait so nothing redraws after.
  let count = 0;
  let first;
  let later = [];
  await p.page.route('**/api/state', (route) => {
    count += 1;
    if (count === 1) first = route;
    else if (count === 2 || later === null) route.continue();
    else later.push(route);
  });
  await eventually(async () => assert.ok(first, 'a state request is held'));
  await p.movra.api('PUT', `/api/servers/${server.id}`, { name: 'Yeni', protocol: 'udp', address: p.upstream.address });
  await p.page.getByRole('button', { name: 'Yenile' }).click();
  await expectContains(nameCell, 'Yeni');

  await first.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(older) });
  // The poll asks again only after it has handled the held answer.
  await eventually(async () => assert.ok(count >= 3, 'the poll went on'), 'next poll', WAIT_MS);
  assert.ok((await textOf(nameCell)).includes('Yeni'), await textOf(nameCell));
  assert.ok(!(await textOf(nameCell)).includes('Eski'));
  const waiting = later;
  later = null;
  for (const r of waiting) await r.continue();
  await p.page.unroute('**/api/state');
}, {
  setup: (movra, upstream) => movra.addServer({ name: 'Eski', protocol: 'udp', address: upstream.address }),
});
