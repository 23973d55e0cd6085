// The servers tab: the server dialog with its checks, the table, the switch, edit and delete.
import assert from 'node:assert/strict';
import { freePort, panelTest, eventually, expectAttr, expectContains, expectText, textOf } from './harness.mjs';

function field(p, label) {
  return p.dialog.getByLabel(label, { exact: true });
}

function rowOf(p, name) {
  return p.rows('servers-table').filter({ hasText: name });
}

async function openAddDialog(p) {
  await p.openTab('Sunucular');
  await p.page.locator('#btn-add-server').click();
  await p.dialog.waitFor();
  await expectText(p.page.locator('#dialog-title'), 'Sunucu Ekle');
}

panelTest('the server dialog checks name and address, shows a refusal and sends the bootstrap list', async (p) => {
  await openAddDialog(p);
  // The first field has the focus; a new server is DoH and enabled.
  await eventually(async () =>
    assert.equal(await p.page.evaluate(() => document.activeElement?.labels?.[0]?.textContent?.trim()), 'Ad'),
  );
  assert.equal(await field(p, 'Etkin').isChecked(), true);
  assert.match(await field(p, 'Protokol').inputValue(), /^doh$/i);

  // Checked in the page: nothing reaches the server.
  const cases = [
    { name: '', address: '', error: 'Sunucu adı boş olamaz.' },
    { name: '   ', address: '127.0.0.1:53', error: 'Sunucu adı boş olamaz.' },
    { name: 'Yerel DoH', address: '', error: 'Sunucu adresi boş olamaz.' },
    { name: 'Yerel DoH', address: '   ', error: 'Sunucu adresi boş olamaz.' },
  ];
  for (const c of cases) {
    await field(p, 'Ad').fill(c.name);
    await field(p, 'Adres').fill(c.address);
    await p.dialog.getByRole('button', { name: 'Kaydet' }).click();
    await expectText(p.formError, c.error, `error for ${JSON.stringify(c)}`);
  }
  assert.deepEqual(p.sent('POST', '/api/servers'), []);

  // Refused by the server: its text in the dialog, which stays open.
  p.allowHttpStatus(400);
  await field(p, 'Adres').fill('http://127.0.0.1:1/dns-query');
  await p.dialog.getByRole('button', { name: 'Kaydet' }).click();
  await expectContains(p.formError, 'DoH adresi https:// ile başlamalıdır');
  assert.equal(await p.dialog.isVisible(), true);
  await expectText(p.page.locator('#dialog-title'), 'Sunucu Ekle');

  const dohPort = await freePort();
  const address = `https://127.0.0.1:${dohPort}/dns-query`;
  await field(p, 'Adres').fill(address);
  await field(p, 'Bootstrap IP\'leri').fill('192.0.2.1; 192.0.2.2 ,');
  const body = await p.request('POST', '/api/servers', () =>
    p.dialog.getByRole('button', { name: 'Kaydet' }).click(),
  );
  assert.equal(body.name, 'Yerel DoH');
  assert.equal(body.protocol.toLowerCase(), 'doh');
  assert.equal(body.address, address);
  assert.deepEqual(body.bootstrap, ['192.0.2.1', '192.0.2.2']);
  assert.equal(body.enabled, true);

  await p.expectToast('Sunucu eklendi.');
  await p.page.locator('#dialog-overlay').waitFor({ state: 'hidden' });
  const row = rowOf(p, 'Yerel DoH');
  await expectContains(row, 'DoH');
  await expectContains(row, address);
  await expectContains(row, 'Bootstrap: 192.0.2.1, 192.0.2.2');
  await p.page.locator('#servers-empty').waitFor({ state: 'hidden' });
});

panelTest('a UDP server added in the page answers queries; switch, edit and delete act on it', async (p) => {
  await openAddDialog(p);
  await field(p, 'Ad').fill('Yerel Unbound');
  await field(p, 'Protokol').selectOption({ label: 'UDP' });
  await field(p, 'Adres').fill(p.upstream.address);
  const body = await p.request('POST', '/api/servers', () =>
    p.dialog.getByRole('button', { name: 'Kaydet' }).click(),
  );
  assert.equal(body.protocol.toLowerCase(), 'udp');
  assert.deepEqual(body.bootstrap, []);
  await p.expectToast('Sunucu eklendi.');

  const row = rowOf(p, 'Yerel Unbound');
  await expectContains(row, 'UDP');
  await expectContains(row, p.upstream.address);
  // The health check makes it the best server.
  await expectContains(row, 'Aktif');
  await expectContains(row, 'Auto-Best');
  await expectText(p.page.locator('#tab-servers .nav-count'), '1/1');
  await p.banner('DNS sunucusu eklenmedi').waitFor({ state: 'detached' });
  assert.deepEqual(await p.movra.dig('www.test'), { status: 'NOERROR', answers: ['192.0.2.1'] });

  // The switch turns it off and on again.
  const sw = row.getByRole('switch');
  await expectAttr(sw, 'aria-label', 'Pasifleştir');
  const off = await p.request('PUT', /^\/api\/servers\/[^/]+$/, () => sw.click());
  assert.equal(off.enabled, false);
  assert.equal(off.name, 'Yerel Unbound');
  assert.equal(off.address, p.upstream.address);
  await p.expectToast('Yerel Unbound pasifleştirildi.');
  await expectContains(row, 'Pasif');
  await expectContains(row, 'Kullanıcı tarafından kapatıldı');
  await expectAttr(sw, 'aria-label', 'Etkinleştir');
  await expectAttr(sw, 'title', 'Etkinleştir');
  await eventually(async () => assert.equal(await sw.isChecked(), false));
  await expectText(p.page.locator('#tab-servers .nav-count'), '0/1');
  await p.banner('Etkin upstream yok').waitFor();
  assert.equal((await p.movra.dig('mail.test')).status, 'SERVFAIL');

  await eventually(async () => assert.equal(await sw.isEnabled(), true));
  await sw.click();
  await p.expectToast('Yerel Unbound etkinleştirildi.');
  await expectAttr(sw, 'aria-label', 'Pasifleştir');
  await p.banner('Etkin upstream yok').waitFor({ state: 'detached' });

  // Edit: the dialog holds the current values; PUT to the server's own path.
  await row.getByRole('button', { name: 'Düzenle' }).click();
  await expectText(p.page.locator('#dialog-title'), 'Sunucuyu Düzenle');
  assert.equal(await field(p, 'Ad').inputValue(), 'Yerel Unbound');
  assert.equal(await field(p, 'Adres').inputValue(), p.upstream.address);
  await field(p, 'Ad').fill('Unbound');
  const id = await row.getAttribute('data-id');
  const edited = await p.request('PUT', `/api/servers/${id}`, () =>
    p.dialog.getByRole('button', { name: 'Kaydet' }).click(),
  );
  assert.equal(edited.name, 'Unbound');
  await p.expectToast('Sunucu güncellendi.');
  const renamed = p.page.locator(`#servers-table tr[data-id="${id}"]`);
  await expectContains(renamed, 'Unbound');
  assert.ok(!(await textOf(renamed)).includes('Yerel Unbound'));

  // Delete asks first; "Vazgeç" keeps it.
  await renamed.getByRole('button', { name: 'Sil' }).click();
  await expectText(p.page.locator('#dialog-title'), 'Sunucuyu sil');
  await expectContains(p.dialog, 'Unbound');
  await expectContains(p.dialog, 'sunucusu silinsin mi?');
  await p.dialog.getByRole('button', { name: 'Vazgeç' }).click();
  await p.page.locator('#dialog-overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(p.sent('DELETE', `/api/servers/${id}`), []);

  await renamed.getByRole('button', { name: 'Sil' }).click();
  await p.request('DELETE', `/api/servers/${id}`, () => p.dialog.getByRole('button', { name: 'Sil' }).click());
  await p.expectToast('Sunucu silindi.');
  await renamed.waitFor({ state: 'detached' });
  await p.page.locator('#servers-empty').waitFor();
  await p.banner('DNS sunucusu eklenmedi').waitFor();
});

panelTest('a server used by a rule is kept and the refusal is shown', async (p) => {
  p.allowHttpStatus(400);
  await p.openTab('Sunucular');
  const row = rowOf(p, 'Yerel');
  await row.getByRole('button', { name: 'Sil' }).click();
  await p.dialog.getByRole('button', { name: 'Sil' }).click();
  await p.expectToast('bu sunucu şu kurallar tarafından kullanılıyor, önce kuralları güncelleyin: *.test', 'error');
  await row.waitFor();
}, {
  setup: async (movra, upstream) => {
    const s = await movra.addServer({ name: 'Yerel', protocol: 'udp', address: upstream.address });
    await movra.addRule({ pattern: '*.test', action: 'server', server_id: s.id });
  },
});

panelTest('"Şimdi Test Et" checks every server', async (p) => {
  await p.openTab('Sunucular');
  const check = p.page.locator('#btn-check');
  await p.request('POST', '/api/servers/check', () => check.click());
  await p.expectToast('Sunucu testleri tamamlandı.');
  await expectText(check, 'Şimdi Test Et');
  const row = rowOf(p, 'Yerel');
  await expectContains(row, 'Aktif');
  await expectContains(row, 'EWMA');
  await expectContains(row, 'son test');
}, {
  setup: (movra, upstream) => movra.addServer({ name: 'Yerel', protocol: 'udp', address: upstream.address }),
});

panelTest('Escape closes the dialog and gives the focus back; Tab stays inside it', async (p) => {
  await p.openTab('Sunucular');
  const opener = p.page.locator('#btn-add-server');
  await opener.focus();
  await p.page.keyboard.press('Enter');
  await p.dialog.waitFor();
  const inside = () => p.page.evaluate(() => document.getElementById('dialog').contains(document.activeElement));
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 12; i++) {
      await p.page.keyboard.press(key);
      assert.equal(await inside(), true, `focus left the dialog after ${i + 1} × ${key}`);
    }
  }
  await p.page.keyboard.press('Escape');
  await p.page.locator('#dialog-overlay').waitFor({ state: 'hidden' });
  await eventually(async () =>
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), 'btn-add-server'),
  );

  // The close button does the same.
  await opener.click();
  await p.dialog.waitFor();
  await p.dialog.getByRole('button', { name: 'Kapat' }).click();
  await p.page.locator('#dialog-overlay').waitFor({ state: 'hidden' });
  assert.deepEqual(p.sent('POST', '/api/servers'), []);
});
