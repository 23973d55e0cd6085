// The live log tab: real queries, the filters, clearing, and the answers of a log poll that
// arrive late or overflow the kept list.
import assert from 'node:assert/strict';
import { panelTest, eventually, expectContains, expectText, textOf } from './harness.mjs';

const COLUMNS = ['Saat', 'Alan Adı', 'Tür', 'Sunucu', 'Süre', 'Önbellek', 'RCODE'];

async function withUpstreamAndBlock(movra, upstream) {
  await movra.addServer({ name: 'Yerel', protocol: 'udp', address: upstream.address });
  await movra.addRule({ pattern: 'ads.test', action: 'block', block_mode: 'nxdomain' });
}

// The cells of every row, top to bottom, as {column: text}.
async function table(p) {
  const rows = await p.rows('log-table').evaluateAll((trs) =>
    trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.replace(/\s+/g, ' ').trim())),
  );
  return rows.map((cells) => Object.fromEntries(COLUMNS.map((c, i) => [c, cells[i]])));
}

function entry(seq, domain, at = Date.UTC(2024, 0, 2, 3, 4, 5, 6)) {
  return {
    seq,
    time: new Date(at + seq).toISOString(),
    domain,
    qtype: 'A',
    server: 'Yerel',
    duration_ms: 1.5,
    cache: 'MISS',
    rcode: 'NOERROR',
  };
}

panelTest('queries asked with dig appear newest first and filter by text and outcome', async (p) => {
  const asked = [
    ['www.test', 'NOERROR'],
    ['www.test', 'NOERROR'],
    ['mail.test', 'NOERROR'],
    ['nx.test', 'NXDOMAIN'],
    ['ads.test', 'NXDOMAIN'],
  ];
  for (const [name, status] of asked) assert.equal((await p.movra.dig(name)).status, status, name);

  await p.openTab('Canlı Kayıtlar');
  const count = p.page.locator('#log-count');
  await expectText(count, '5 kayıt');
  const rows = await table(p);
  assert.deepEqual(
    rows.map((r) => [r['Alan Adı'], r['Tür'], r['Önbellek'], r['RCODE']]),
    [
      ['ads.test', 'A', 'BLOCK', 'NXDOMAIN'],
      ['nx.test', 'A', 'MISS', 'NXDOMAIN'],
      ['mail.test', 'A', 'MISS', 'NOERROR'],
      ['www.test', 'A', 'HIT', 'NOERROR'],
      ['www.test', 'A', 'MISS', 'NOERROR'],
    ],
  );
  for (const r of rows) {
    assert.match(r.Saat, /^\d{2}:\d{2}:\d{2}\.\d{3}$/);
    assert.match(r['Süre'], /^\d+,\d{1,2} ms$/);
  }
  assert.match(rows[0].Sunucu, /kural: ads\.test/);
  assert.match(rows[2].Sunucu, /Yerel/);

  const search = p.page.locator('#log-search');
  const outcome = p.page.locator('#log-outcome');
  const filters = [
    { text: 'www', outcome: '', count: '2 / 5 kayıt', domains: ['www.test', 'www.test'] },
    { text: '  WWW ', outcome: 'HIT', count: '1 / 5 kayıt', domains: ['www.test'] },
    { text: 'nxdomain', outcome: '', count: '2 / 5 kayıt', domains: ['ads.test', 'nx.test'] },
    { text: '', outcome: 'BLOCK', count: '1 / 5 kayıt', domains: ['ads.test'] },
    { text: '', outcome: 'MISS', count: '3 / 5 kayıt', domains: ['nx.test', 'mail.test', 'www.test'] },
    { text: 'yerel', outcome: '', count: '4 / 5 kayıt', domains: ['nx.test', 'mail.test', 'www.test', 'www.test'] },
    { text: '', outcome: '', count: '5 kayıt', domains: ['ads.test', 'nx.test', 'mail.test', 'www.test', 'www.test'] },
  ];
  for (const f of filters) {
    await search.fill(f.text);
    await outcome.selectOption(f.outcome);
    await expectText(count, f.count, `count for ${JSON.stringify(f)}`);
    await eventually(async () => assert.deepEqual((await table(p)).map((r) => r['Alan Adı']), f.domains));
  }

  await search.fill('yok-boyle-bir-ad');
  await expectText(count, '0 / 5 kayıt');
  await expectText(p.page.locator('#log-table tbody tr.empty-row'), 'Filtreyle eşleşen kayıt yok.');
  await search.fill('');
  await expectText(count, '5 kayıt');
}, { setup: withUpstreamAndBlock });

panelTest('clearing the log empties it; numbering goes on from the cleared store', async (p) => {
  await p.movra.dig('www.test');
  await p.movra.dig('mail.test');
  await p.openTab('Canlı Kayıtlar');
  await expectText(p.page.locator('#log-count'), '2 kayıt');

  const [response] = await Promise.all([
    p.page.waitForResponse((r) => new URL(r.url()).pathname === '/api/logs' && r.request().method() === 'DELETE'),
    p.page.getByRole('button', { name: 'Logları Temizle' }).click(),
  ]);
  const { last_seq: last } = await response.json();
  assert.equal(last, 2);
  await p.expectToast('Canlı kayıtlar temizlendi.');
  await expectText(p.page.locator('#log-count'), '0 kayıt');
  await expectText(p.page.locator('#log-table tbody tr.empty-row'), 'Henüz sorgu kaydı yok.');
  await p.page.waitForRequest((r) => r.url().endsWith(`/api/logs?after=${last}`));

  await p.movra.dig('api.test');
  await expectText(p.page.locator('#log-count'), '1 kayıt');
  assert.equal((await table(p))[0]['Alan Adı'], 'api.test');
}, { setup: withUpstreamAndBlock });

panelTest('a log answer that arrives after the log was cleared is dropped', async (p) => {
  await p.movra.dig('www.test');
  await p.openTab('Canlı Kayıtlar');
  await expectText(p.page.locator('#log-count'), '1 kayıt');

  // Hold the next poll; clear while it is out; then answer it with an entry the store never
  // had. Later polls go through.
  let held;
  let heldAfter = -1;
  await p.page.route('**/api/logs*', (route) => {
    const req = route.request();
    if (req.method() === 'GET' && !held) {
      held = route;
      heldAfter = Number(new URL(req.url()).searchParams.get('after'));
      return;
    }
    route.continue();
  });
  await eventually(async () => assert.ok(held, 'a log poll is held'));
  assert.equal(heldAfter, 1);
  await p.page.getByRole('button', { name: 'Logları Temizle' }).click();
  await p.expectToast('Canlı kayıtlar temizlendi.');
  await expectText(p.page.locator('#log-count'), '0 kayıt');

  const next = p.page.waitForRequest((r) => new URL(r.url()).pathname === '/api/logs' && r.method() === 'GET');
  await held.fulfill({ json: { logs: [entry(2, 'gec.test'), entry(3, 'gec2.test')], last_seq: 3 } });
  // The next poll asks from the cleared store's number, not from the dropped answer's.
  const req = await next;
  assert.equal(new URL(req.url()).searchParams.get('after'), '1');
  await expectText(p.page.locator('#log-count'), '0 kayıt');
  assert.ok(!(await textOf(p.page.locator('#log-table'))).includes('gec.test'));

  // The store's next entry is number 2, which the page must still take.
  await p.movra.dig('api.test');
  await expectText(p.page.locator('#log-count'), '1 kayıt');
  assert.equal((await table(p))[0]['Alan Adı'], 'api.test');
  await p.page.unroute('**/api/logs*');
}, { setup: withUpstreamAndBlock });

panelTest('the 1001st kept entry pushes out the oldest', async (p) => {
  await p.openTab('Canlı Kayıtlar');
  const count = p.page.locator('#log-count');
  await expectText(count, '1.000 kayıt');
  let rows = p.rows('log-table');
  assert.equal(await rows.count(), 1000);
  await expectContains(rows.first(), 'q1000.test');
  await expectContains(rows.last(), 'q1.test');

  p.serveNext = { logs: [entry(1001, 'q1001.test')], last_seq: 1001 };
  await expectContains(rows.first(), 'q1001.test');
  await expectText(count, '1.000 kayıt');
  rows = p.rows('log-table');
  assert.equal(await rows.count(), 1000);
  await expectContains(rows.last(), 'q2.test');
  assert.equal(await p.page.locator('#log-table td', { hasText: /^q1\.test$/ }).count(), 0);
}, {
  prepare: async (p) => {
    // The first poll gets 1000 entries, a later one the 1001st; the rest nothing new.
    p.serveNext = {
      logs: Array.from({ length: 1000 }, (_, i) => entry(i + 1, `q${i + 1}.test`)),
      last_seq: 1000,
    };
    await p.page.route('**/api/logs*', (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      const body = p.serveNext ?? { logs: [], last_seq: Number(new URL(route.request().url()).searchParams.get('after')) };
      p.serveNext = undefined;
      return route.fulfill({ json: body });
    });
  },
});
