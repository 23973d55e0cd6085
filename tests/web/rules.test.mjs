// The rules tab: the rule dialog, the order, the switch, edit and delete, unknown targets.
import assert from 'node:assert/strict';
import { panelTest, eventually, expectContains, expectText, textOf } from './harness.mjs';

function field(p, label) {
  return p.dialog.getByLabel(label, { exact: true });
}

async function twoServers(movra, upstream) {
  const local = await movra.addServer({ name: 'Yerel', protocol: 'udp', address: upstream.address });
  const other = await movra.addServer({ name: 'Yedek', protocol: 'udp', address: '127.0.0.1:9', enabled: false });
  return { local, other };
}

// The pattern cells of the table, top to bottom.
async function order(p) {
  const rows = p.rows('rules-table');
  const out = [];
  for (let i = 0; i < (await rows.count()); i++) {
    out.push((await textOf(rows.nth(i))).match(/[a-z*.]+\.test|\*/)?.[0]);
  }
  return out;
}

panelTest('rules are added for each target and take effect on queries', async (p) => {
  await p.openTab('Kurallar');
  await p.page.locator('#rules-empty').waitFor();
  await expectContains(p.page.locator('#rules-empty'), 'Henüz kural yok.');

  await p.page.locator('#btn-add-rule').click();
  await expectText(p.page.locator('#dialog-title'), 'Kural Ekle');
  await p.dialog.getByRole('button', { name: 'Kaydet' }).click();
  await expectText(p.formError, 'Alan adı deseni boş olamaz.');
  await p.dialog.getByRole('button', { name: 'Kapat' }).click();
  assert.deepEqual(p.sent('POST', '/api/rules'), []);

  const { local } = p.fixture;
  const cases = [
    {
      pattern: 'ads.test',
      target: 'Block',
      block: 'NXDOMAIN',
      sent: { action: 'block', block_mode: 'nxdomain', server_id: '' },
      kind: 'Tam eşleşme',
      shown: ['Block', 'NXDOMAIN'],
    },
    {
      pattern: 'empty.test',
      target: 'Block',
      block: 'Boş yanıt (NOERROR)',
      sent: { action: 'block', block_mode: 'empty', server_id: '' },
      kind: 'Tam eşleşme',
      shown: ['Block', 'Boş yanıt (NOERROR)'],
    },
    {
      pattern: '*.test',
      target: 'Belirli sunucu',
      server: 'Yerel',
      sent: { action: 'server', server_id: local.id, block_mode: '' },
      kind: 'Alt alan adları + kök',
      shown: ['Sunucu', 'Yerel', p.upstream.address],
    },
    { pattern: 'w*.example', target: 'Auto-Best', sent: { action: 'auto', server_id: '', block_mode: '' }, kind: 'Joker desen', shown: ['Auto-Best', 'Havuz'] },
    { pattern: '*', target: 'Auto-Best', sent: { action: 'auto', server_id: '', block_mode: '' }, kind: 'Tüm alan adları', shown: ['Auto-Best', 'Havuz'] },
  ];
  for (const c of cases) {
    await p.page.locator('#btn-add-rule').click();
    await p.dialog.waitFor();
    await field(p, 'Alan adı deseni').fill(c.pattern);
    await field(p, 'Hedef').selectOption({ label: c.target });
    if (c.server) {
      // Disabled servers are offered with a mark.
      await expectContains(field(p, 'Sunucu'), 'Yedek (pasif)');
      await field(p, 'Sunucu').selectOption({ label: c.server });
    }
    if (c.block) await field(p, 'Block yanıtı').selectOption({ label: c.block });
    const body = await p.request('POST', '/api/rules', () => p.dialog.getByRole('button', { name: 'Kaydet' }).click());
    assert.deepEqual(body, { pattern: c.pattern, enabled: true, ...c.sent });
    await p.expectToast('Kural eklendi.');
    await p.page.locator('#dialog-overlay').waitFor({ state: 'hidden' });
    const row = p.rows('rules-table').last();
    await expectContains(row, c.pattern);
    await expectContains(row, c.kind);
    for (const s of c.shown) await expectContains(row, s);
  }
  await expectText(p.page.locator('#tab-rules .nav-count'), '5/5');

  // First match wins: the blocked name before the server rule.
  assert.equal((await p.movra.dig('ads.test')).status, 'NXDOMAIN');
  assert.deepEqual(await p.movra.dig('empty.test'), { status: 'NOERROR', answers: [] });
  assert.deepEqual(await p.movra.dig('mail.test'), { status: 'NOERROR', answers: ['192.0.2.2'] });
}, {
  setup: twoServers,
});

panelTest('the order arrows move a rule; the first cannot go up, the last cannot go down', async (p) => {
  await p.openTab('Kurallar');
  await eventually(async () => assert.deepEqual(await order(p), ['a.test', 'b.test', 'c.test']));

  const arrows = async () => {
    const rows = p.rows('rules-table');
    const out = [];
    for (let i = 0; i < (await rows.count()); i++) {
      const r = rows.nth(i);
      out.push([
        await r.getByRole('button', { name: 'Yukarı taşı' }).isEnabled(),
        await r.getByRole('button', { name: 'Aşağı taşı' }).isEnabled(),
      ]);
    }
    return out;
  };
  const expected = [
    [false, true],
    [true, true],
    [true, false],
  ];
  await eventually(async () => assert.deepEqual(await arrows(), expected));
  for (let i = 0; i < 3; i++) await expectContains(p.rows('rules-table').nth(i), `#${i + 1}`);

  const first = p.rows('rules-table').first();
  const id = await first.getAttribute('data-id');
  const down = await p.request('POST', `/api/rules/${id}/move`, () =>
    first.getByRole('button', { name: 'Aşağı taşı' }).click(),
  );
  assert.deepEqual(down, { direction: 'down' });
  await eventually(async () => assert.deepEqual(await order(p), ['b.test', 'a.test', 'c.test']));

  const last = p.rows('rules-table').last();
  const up = await p.request('POST', /\/api\/rules\/[^/]+\/move$/, () =>
    last.getByRole('button', { name: 'Yukarı taşı' }).click(),
  );
  assert.deepEqual(up, { direction: 'up' });
  await eventually(async () => assert.deepEqual(await order(p), ['b.test', 'c.test', 'a.test']));
  await eventually(async () => assert.deepEqual(await arrows(), expected));
  const saved = (await p.movra.api('GET', '/api/state')).rules.map((r) => r.pattern);
  assert.deepEqual(saved, ['b.test', 'c.test', 'a.test']);
}, {
  setup: async (movra) => {
    for (const pattern of ['a.test', 'b.test', 'c.test']) await movra.addRule({ pattern, action: 'auto' });
  },
});

panelTest('a rule is switched off, edited and deleted', async (p) => {
  await p.openTab('Kurallar');
  const row = p.rows('rules-table').filter({ hasText: 'ads.test' });
  await expectContains(row, 'Etkin');
  assert.equal((await p.movra.dig('ads.test')).status, 'NXDOMAIN');

  const sw = row.getByRole('switch');
  const off = await p.request('PUT', /^\/api\/rules\/[^/]+$/, () => sw.click());
  assert.deepEqual(off, { pattern: 'ads.test', action: 'block', server_id: '', block_mode: 'nxdomain', enabled: false });
  await p.expectToast('Kural pasifleştirildi.');
  await expectContains(row, 'Pasif');
  await expectText(p.page.locator('#tab-rules .nav-count'), '0/1');
  assert.deepEqual(await p.movra.dig('ads.test'), { status: 'NOERROR', answers: ['192.0.2.6'] });
  await eventually(async () => assert.equal(await sw.isEnabled(), true));
  await sw.click();
  await p.expectToast('Kural etkinleştirildi.');

  await row.getByRole('button', { name: 'Düzenle' }).click();
  await expectText(p.page.locator('#dialog-title'), 'Kuralı Düzenle');
  assert.equal(await field(p, 'Alan adı deseni').inputValue(), 'ads.test');
  await field(p, 'Block yanıtı').selectOption({ label: 'Boş yanıt (NOERROR)' });
  const edited = await p.request('PUT', /^\/api\/rules\/[^/]+$/, () =>
    p.dialog.getByRole('button', { name: 'Kaydet' }).click(),
  );
  assert.equal(edited.block_mode, 'empty');
  await p.expectToast('Kural güncellendi.');
  await expectContains(row, 'Boş yanıt (NOERROR)');
  assert.deepEqual(await p.movra.dig('ads.test'), { status: 'NOERROR', answers: [] });

  await row.getByRole('button', { name: 'Sil' }).click();
  await expectText(p.page.locator('#dialog-title'), 'Kuralı sil');
  await expectContains(p.dialog, 'ads.test');
  await expectContains(p.dialog, 'kuralı silinsin mi?');
  await p.dialog.getByRole('button', { name: 'Sil' }).click();
  await p.expectToast('Kural silindi.');
  await p.page.locator('#rules-empty').waitFor();
  assert.deepEqual(await p.movra.dig('ads.test'), { status: 'NOERROR', answers: ['192.0.2.6'] });
}, {
  setup: async (movra, upstream) => {
    await movra.addServer({ name: 'Yerel', protocol: 'udp', address: upstream.address });
    await movra.addRule({ pattern: 'ads.test', action: 'block', block_mode: 'nxdomain' });
  },
});

// The service keeps a server while a rule names it, but a configuration edited by hand can
// still name one that is gone.
panelTest('a rule whose server was deleted shows "Bilinmeyen sunucu"', async (p) => {
  await p.openTab('Kurallar');
  const row = p.rows('rules-table').filter({ hasText: '*.test' });
  await expectContains(row, 'Yerel');
  await p.page.route('**/api/state', async (route) => {
    const response = await route.fetch();
    const state = await response.json();
    state.servers = [];
    await route.fulfill({ response, json: state });
  });
  await expectContains(row, 'Bilinmeyen sunucu');
  await expectContains(row, 'Sunucu');
  await p.page.unroute('**/api/state');
}, {
  setup: async (movra, upstream) => {
    const s = await movra.addServer({ name: 'Yerel', protocol: 'udp', address: upstream.address });
    await movra.addRule({ pattern: '*.test', action: 'server', server_id: s.id });
  },
});
