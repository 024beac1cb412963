// The settings page of KiVo. Everything it shows comes from the bridge object `Api`
// (every method returns a Promise) and every text from the table that Api.ban_dich()
// gives. Text from the user's files (history, dictionary, shortcuts, names) is only ever
// put into the page as text, never as markup.
'use strict';

(() => {
  const TRANG = ['trang-chu', 'lich-su', 'tu-dien', 'go-tat', 'van-phong', 'cai-dat'];
  const BIEU_TUONG = {
    'trang-chu': 'M3 10.5 12 3l9 7.5V20a1 1 0 0 1-1 1h-5v-6h-6v6H4a1 1 0 0 1-1-1z',
    'lich-su': 'M12 3a9 9 0 1 1-9 9h2a7 7 0 1 0 2.1-5L9 9H3V3l2.6 2.6A9 9 0 0 1 12 3zm-1 4h2v5l4 2.3-1 1.7-5-3z',
    'tu-dien': 'M5 3h11a3 3 0 0 1 3 3v15H7a2 2 0 0 1-2-2zm2 2v12h10V6a1 1 0 0 0-1-1zm2 2h6v2H9zm0 4h6v2H9z',
    'go-tat': 'M13 2 4 14h7l-1 8 9-12h-7z',
    'van-phong': 'M4 4h16v4H4zm0 6h10v4H4zm0 6h16v4H4z',
    'cai-dat': 'M12 8a4 4 0 1 1 0 8 4 4 0 0 1 0-8zm8.6 5.5-1.8-.3a7 7 0 0 0 0-2.4l1.8-.3-.9-2.8-1.7.7a7 7 0 0 0-1.7-1.7l.7-1.7L14.2 4l-.3 1.8a7 7 0 0 0-2.4 0L11.2 4 8.4 4.9l.7 1.7A7 7 0 0 0 7.4 8.3l-1.7-.7-.9 2.8 1.8.3a7 7 0 0 0 0 2.4l-1.8.3.9 2.8 1.7-.7a7 7 0 0 0 1.7 1.7l-.7 1.7 2.8.9.3-1.8a7 7 0 0 0 2.4 0l.3 1.8 2.8-.9-.7-1.7a7 7 0 0 0 1.7-1.7l1.7.7z',
  };

  let chu = {};          // the text table
  let lang = 'vi';
  let thongTin = null;   // header data (thong_tin)
  let dangVe = 0;        // which drawing is the latest: an older one that ends late is dropped
  let hamDung = [];      // what the current page stops when it is left (polls)
  let veXong = false;

  // ---- texts ----
  const T = (khoa, gt = {}) => {
    let s = Object.prototype.hasOwnProperty.call(chu, khoa) ? chu[khoa] : khoa;
    const v = Object.assign({ app: 'KiVo' }, gt);
    const ra = s.replace(/\{\{|\}\}|\{(\w+)\}/g, (m, ten) => {
      if (m === '{{') return '{';
      if (m === '}}') return '}';
      return Object.prototype.hasOwnProperty.call(v, ten) ? String(v[ten]) : m;
    });
    return ra;
  };

  // ---- building elements: strings become text nodes, never markup ----
  const el = (tag, thuoc = {}, ...con) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(thuoc)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (k === 'value') e.value = v;
      else if (k === 'checked') e.checked = !!v;
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of con.flat()) {
      if (c === null || c === undefined || c === false) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  };
  const svg = (d, lop = 'bt') => {
    const ns = 'http://www.w3.org/2000/svg';
    const s = document.createElementNS(ns, 'svg');
    s.setAttribute('viewBox', '0 0 24 24');
    s.setAttribute('class', lop);
    s.setAttribute('aria-hidden', 'true');
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', d);
    s.append(p);
    return s;
  };
  const $ = (id) => document.getElementById(id);

  // ---- numbers and times ----
  const so = (n, le = 0) => Number(n || 0).toLocaleString(lang === 'vi' ? 'vi-VN' : 'en-US',
    { minimumFractionDigits: le, maximumFractionDigits: le });
  const usd = (n) => '$' + Number(n || 0).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  const vnd = (n, tyGia) => so(Math.round(Number(n || 0) * tyGia)) + ' ₫';
  const luc = (s) => {
    if (!s) return '';
    const d = new Date(s);
    if (isNaN(d)) return s;
    return d.toLocaleString(lang === 'vi' ? 'vi-VN' : 'en-US',
      { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  };

  // ---- notices and errors ----
  let hetThongBao = 0;
  const bao = (text, loai = 'tot') => {
    const b = $('thong-bao');
    b.replaceChildren(el('div', { class: 'the-bao ' + loai }, text));
    clearTimeout(hetThongBao);
    hetThongBao = setTimeout(() => b.replaceChildren(), loai === 'loi' ? 8000 : 3500);
  };
  const baoLoi = (e) => bao(T('page.error', { msg: (e && e.message) || String(e) }), 'loi');
  // A bridge call whose failure is shown and swallowed: the page stays usable.
  const goi = async (ten, ...doi) => {
    try {
      return await Api[ten](...doi);
    } catch (e) {
      baoLoi(e);
      throw e;
    }
  };

  const hoi = (text, nutCo) => new Promise((xong) => {
    const d = $('hoi');
    $('hoi-chu').textContent = text;
    $('hoi-co').textContent = nutCo;
    $('hoi-khong').textContent = T('page.cancel');
    d.returnValue = '';
    d.addEventListener('close', () => xong(d.returnValue === 'co'), { once: true });
    d.showModal();
    $('hoi-khong').focus();
  });

  // ---- small pieces ----
  const the = (lop, ...con) => el('section', { class: 'the ' + (lop || '') }, ...con);
  const dauTrang = (tieuDe, phu) => el('header', { class: 'dau-trang' },
    el('h1', { id: 'tieu-de', tabindex: '-1', text: tieuDe }), phu ? el('p', { class: 'phu', text: phu }) : null);
  const congTac = (id, nhan, moTa, giaTri, khiDoi) => {
    const o = el('input', { type: 'checkbox', id, role: 'switch', class: 'cong-tac', checked: giaTri });
    o.addEventListener('change', async () => {
      try {
        const ok = await goi('dat', khiDoi || id, o.checked);
        if (ok === false) { o.checked = !o.checked; bao(T('page.not_saved'), 'loi'); }
      } catch (e) { o.checked = !o.checked; }
    });
    return el('div', { class: 'dong-cai-dat' },
      el('div', { class: 'nhan-cai-dat' }, el('label', { for: id, text: nhan }), moTa ? el('p', { class: 'mo-ta', text: moTa }) : null),
      o);
  };
  const chon = (id, nhan, moTa, cacMuc, giaTri, khiDoi) => {
    const s = el('select', { id }, cacMuc.map(([ma, ten]) => el('option', { value: ma, text: ten })));
    s.value = giaTri;
    s.addEventListener('change', () => khiDoi(s.value, s));
    return el('div', { class: 'dong-cai-dat' },
      el('div', { class: 'nhan-cai-dat' }, el('label', { for: id, text: nhan }), moTa ? el('p', { class: 'mo-ta', text: moTa }) : null),
      s);
  };
  const trong = (text) => el('p', { class: 'trong', text });

  // ---- the microphone meter (settings and welcome) ----
  const dongHoMic = () => {
    const vach = el('div', { class: 'vach-mic' });
    const chuMic = el('p', { class: 'chu-mic', 'aria-live': 'polite' });
    const khung = el('div', { class: 'muc-mic', role: 'meter', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-label': T('page.mic.level') }, vach);
    let hen = 0, chay = false, nghe = false;
    const vong = async () => {
      if (!chay) return;
      try {
        const m = await Api.muc_mic();
        if (!chay) return;
        if (m < 0) {
          khung.classList.add('hong');
          vach.style.width = '0%';
          chuMic.textContent = T('page.mic.failed');
        } else {
          khung.classList.remove('hong');
          const pt = Math.min(100, Math.round(Math.sqrt(m / 0.1) * 100));
          vach.style.width = pt + '%';
          khung.setAttribute('aria-valuenow', String(pt));
          if (m > 0.01) nghe = true;
          chuMic.textContent = nghe ? T('page.mic.hearing') : T('page.mic.speak');
        }
      } catch (e) {
        chuMic.textContent = T('page.error', { msg: e.message });
      }
      if (chay) hen = setTimeout(vong, 100);
    };
    const batDau = () => { if (!chay) { chay = true; nghe = false; vong(); } };
    const dung = () => {
      if (!chay) return;
      chay = false;
      clearTimeout(hen);
      vach.style.width = '0%';
      Api.tat_mic().catch(() => {});
    };
    return { nut: el('div', { class: 'dong-ho-mic' }, khung, chuMic), batDau, dung };
  };

  // ---- pages ----
  const TRANG_TRANG_THAI = {
    off: ['tat', 'page.state.off'], mic: ['loi', 'page.state.mic'],
    ready: ['tot', 'page.state.ready'], starting: ['cho', 'page.state.starting'],
  };
  const veTrangThai = () => {
    if (!thongTin) return null;
    const [lop, khoa] = TRANG_TRANG_THAI[thongTin.trang_thai] || TRANG_TRANG_THAI.starting;
    return el('span', { class: 'nhan-trang-thai ' + lop }, el('span', { class: 'cham', 'aria-hidden': 'true' }),
      T(khoa, { keys: thongTin.phim }));
  };

  const trangChu = async () => {
    const [tt, tq] = await Promise.all([goi('thong_tin'), goi('tong_quan')]);
    thongTin = tt;
    veThanhBen();
    const chao = tt.ten ? T('page.home.hello_name', { name: tt.ten }) : T('page.home.hello');
    const so_lieu = [
      ['page.home.words', so(tq.tu_tuan), 'page.home.words_d'],
      ['page.home.saved', so(tq.phut_tiet_kiem, 1), 'page.home.saved_d'],
      ['page.home.wpm', so(tq.tu_moi_phut), 'page.home.wpm_d'],
      ['page.home.streak', so(tq.chuoi_ngay), 'page.home.streak_d'],
      ['page.home.takes', so(tq.lan_tuan), 'page.home.takes_d'],
      ['page.home.delay', so(tq.do_tre, 1), 'page.home.delay_d'],
    ];
    return [
      dauTrang(chao, T('page.home.sub')),
      tt.da_chao ? null : el('div', { class: 'bang-goi-y' },
        el('p', { text: T('page.home.finish_setup') }),
        el('a', { class: 'nut chinh', href: '#chao', text: T('page.home.open_welcome') })),
      the('the-trang-thai',
        veTrangThai(),
        el('p', { class: 'huong-dan', text: T('page.home.how', { keys: tt.phim }) }),
        el('p', { class: 'mo-ta', text: T('page.home.langs', { langs: (tt.ngon_ngu_noi || []).join(', ').toUpperCase(), n: tt.so_micro }) })),
      el('h2', { class: 'tieu-de-muc', text: T('page.home.week') }),
      el('div', { class: 'luoi-so' }, so_lieu.map(([k, v, d]) =>
        el('div', { class: 'o-so' }, el('p', { class: 'nhan-so', text: T(k) }), el('p', { class: 'gia-tri', text: v }),
          el('p', { class: 'mo-ta', text: T(d) })))),
    ];
  };

  const lichSu = async () => {
    const o = el('input', { type: 'search', id: 'tim-lich-su', placeholder: T('page.history.search'),
      'aria-label': T('page.history.search') });
    const ds = el('ul', { class: 'ds-lich-su', id: 'ds-lich-su', 'aria-live': 'polite' });
    const veDs = (muc) => {
      if (!muc.length) { ds.replaceChildren(el('li', {}, trong(o.value ? T('page.history.none_found') : T('page.history.empty')))); return; }
      ds.replaceChildren(...muc.map((m) => {
        const than = el('p', { class: 'chu-lich-su', text: m.chu });
        const hang = el('div', { class: 'hang-nut nho' });
        const sua = () => {
          const vung = el('textarea', { class: 'sua-lich-su', 'aria-label': T('page.history.edit_label'), rows: '3' });
          vung.value = m.chu;
          const luu = el('button', { class: 'nut chinh', text: T('page.history.teach') });
          const huy = el('button', { class: 'nut phu', text: T('page.cancel') });
          const cu = m.chu;
          huy.addEventListener('click', () => { vung.replaceWith(than); hang.replaceChildren(...nutThuong()); than.focus(); });
          luu.addEventListener('click', async () => {
            try {
              const cap = await goi('day_hoc', cu, vung.value);
              m.chu = vung.value.trim() || cu;
              than.textContent = m.chu;
              vung.replaceWith(than);
              hang.replaceChildren(...nutThuong());
              bao(cap.length ? T('page.history.learned', { w: cap.join(', ') }) : T('page.history.nothing_learned'));
            } catch (e) { /* shown */ }
          });
          than.replaceWith(vung);
          hang.replaceChildren(luu, huy);
          vung.focus();
        };
        const nutThuong = () => [
          el('button', { class: 'nut phu', text: T('page.history.copy'), 'aria-label': T('page.history.copy'),
            onclick: async () => { try { bao((await goi('chep', m.chu)) ? T('page.history.copied') : T('page.history.copy_failed'), 'tot'); } catch (e) { } } }),
          el('button', { class: 'nut phu', text: T('page.history.edit'), onclick: sua }),
        ];
        hang.replaceChildren(...nutThuong());
        const meta = [luc(m.luc), m.app, m.giay ? T('page.history.seconds', { s: so(m.giay, 1) }) : '', (m.lang || '').toUpperCase()]
          .filter(Boolean).join(' · ');
        return el('li', { class: 'muc-lich-su' },
          el('div', { class: 'meta' }, el('span', { text: meta }), m.ai ? el('span', { class: 'huy-hieu ai', text: T('page.history.ai') }) : null),
          than,
          m.ai && m.goc ? el('details', { class: 'goc' }, el('summary', { text: T('page.history.before_ai') }), el('p', { text: m.goc })) : null,
          hang);
      }));
    };
    let hen = 0, lan = 0;
    const tai = async () => {
      const toi = ++lan;
      try {
        const muc = await goi('lich_su', o.value, 60);
        if (toi === lan) veDs(muc);
      } catch (e) { /* shown */ }
    };
    o.addEventListener('input', () => { clearTimeout(hen); hen = setTimeout(tai, 200); });
    const xoa = el('button', { class: 'nut nguy-nhe', text: T('page.history.clear'), onclick: async () => {
      if (!(await hoi(T('page.history.clear_ask'), T('page.history.clear')))) return;
      try { await goi('xoa_lich_su'); bao(T('page.history.cleared')); await tai(); } catch (e) { }
    } });
    veDs(await goi('lich_su', '', 60));
    return [dauTrang(T('page.history.title'), T('page.history.sub')),
      el('div', { class: 'thanh-cong-cu' }, o, xoa), ds];
  };

  const NGUON = { ban: ['page.dict.mine', 'ban'], hoc: ['page.dict.learned', 'hoc'], tu_dong: ['page.dict.auto', 'tu-dong'] };
  const tuDien = async () => {
    const o = el('input', { type: 'text', id: 'them-tu', autocomplete: 'off', placeholder: T('page.dict.add_hint'),
      'aria-label': T('page.dict.add_label') });
    const loc = el('input', { type: 'search', id: 'loc-tu', placeholder: T('page.dict.filter'), 'aria-label': T('page.dict.filter') });
    const dem = el('p', { class: 'mo-ta', 'aria-live': 'polite' });
    const ds = el('ul', { class: 'ds-tu', id: 'ds-tu' });
    let tu = [];
    const veDs = () => {
      const k = loc.value.trim().toLowerCase();
      const thay = tu.filter((w) => !k || w.tu.toLowerCase().includes(k) || (w.sua || []).some((s) => s.toLowerCase().includes(k)));
      dem.textContent = T('page.dict.count', { n: so(tu.length) });
      if (!thay.length) { ds.replaceChildren(el('li', {}, trong(T(tu.length ? 'page.dict.none_found' : 'page.dict.empty')))); return; }
      ds.replaceChildren(...thay.map((w) => {
        const [khoa, lop] = NGUON[w.nguon] || NGUON.ban;
        return el('li', { class: 'muc-tu' },
          el('div', { class: 'than-tu' },
            el('span', { class: 'tu', text: w.tu }),
            el('span', { class: 'huy-hieu ' + lop, text: T(khoa) }),
            (w.sua || []).length ? el('p', { class: 'mo-ta', text: T('page.dict.heard_as', { w: w.sua.join(', ') }) }) : null),
          w.nguon === 'tu_dong' ? null : el('button', { class: 'nut-xoa', 'aria-label': T('page.dict.remove', { w: w.tu }),
            title: T('page.dict.remove', { w: w.tu }),
            onclick: async () => { try { tu = (await goi('xoa_tu', w.tu)).tu; veDs(); o.focus(); } catch (e) { } } }, '×'));
      }));
    };
    const them = async (ev) => {
      ev.preventDefault();
      const v = o.value.trim();
      if (!v) { o.focus(); return; }
      try {
        tu = (await goi('them_tu', v)).tu;
        o.value = '';
        loc.value = '';
        veDs();
        bao(T('page.dict.added', { w: v }));
      } catch (e) { /* shown; the typed text stays */ }
      o.focus();
    };
    loc.addEventListener('input', veDs);
    tu = (await goi('tu_dien')).tu;
    veDs();
    return [dauTrang(T('page.dict.title'), T('page.dict.sub')),
      el('form', { class: 'the form-them', onsubmit: them }, o, el('button', { class: 'nut chinh', type: 'submit', text: T('page.dict.add') }),
        el('p', { class: 'mo-ta full', text: T('page.dict.add_help') })),
      el('div', { class: 'thanh-cong-cu' }, loc, dem), ds];
  };

  const goTat = async () => {
    const ds = el('div', { class: 'ds-go-tat', id: 'ds-go-tat' });
    const dong = (m = { noi: '', ra: '' }) => {
      const noi = el('input', { type: 'text', class: 'noi', value: m.noi, placeholder: T('page.short.say_hint'), 'aria-label': T('page.short.say') });
      const soDong = Math.max(2, Math.min(6, (m.ra.match(/\n/g) || []).length + 1));
      const ra = el('textarea', { class: 'ra', rows: String(soDong), placeholder: T('page.short.text_hint'), 'aria-label': T('page.short.text') });
      ra.value = m.ra;
      const hang = el('div', { class: 'muc-go-tat the' },
        el('div', { class: 'cot' }, el('span', { class: 'nhan-nho', 'aria-hidden': 'true', text: T('page.short.say') }), noi),
        el('div', { class: 'cot rong' }, el('span', { class: 'nhan-nho', 'aria-hidden': 'true', text: T('page.short.text') }), ra),
        el('button', { class: 'nut-xoa', type: 'button', 'aria-label': T('page.short.remove'), title: T('page.short.remove'),
          onclick: () => { hang.remove(); } }, '×'));
      return hang;
    };
    const ve = (muc) => {
      ds.replaceChildren(...(muc.length ? muc.map(dong) : [trong(T('page.short.empty'))]));
    };
    const luu = async () => {
      const muc = [...ds.querySelectorAll('.muc-go-tat')].map((h) => ({ noi: h.querySelector('.noi').value, ra: h.querySelector('.ra').value }));
      try { ve(await goi('luu_go_tat', muc)); bao(T('page.short.saved')); } catch (e) { }
    };
    ve(await goi('go_tat'));
    return [dauTrang(T('page.short.title'), T('page.short.sub')), ds,
      el('div', { class: 'hang-nut' },
        el('button', { class: 'nut phu', onclick: () => {
          const tr = ds.querySelector('.trong'); if (tr) tr.remove();
          const h = dong(); ds.append(h); h.querySelector('.noi').focus();
        }, text: T('page.short.add') }),
        el('button', { class: 'nut chinh', id: 'luu-go-tat', onclick: luu, text: T('common.save') }))];
  };

  const vanPhong = async () => {
    const vp = await goi('van_phong');
    const tenKieu = Object.fromEntries(vp.nhom.map((n) => [n.ma, n.ten]));
    return [dauTrang(T('page.style.title'), T('page.style.sub')),
      el('div', { class: 'luoi-kieu' }, vp.nhom.map((n) => el('div', { class: 'the the-kieu kieu-' + n.ma },
        el('h3', { text: n.ten }), el('p', { class: 'mo-ta', text: n.mo_ta }), el('p', { class: 'vi-du', text: '“' + n.vi_du + '”' })))),
      el('h2', { class: 'tieu-de-muc', text: T('page.style.apps') }),
      vp.app.length ? el('table', { class: 'bang-app' },
        el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: T('page.style.app') }), el('th', { scope: 'col', text: T('page.style.takes') }),
          el('th', { scope: 'col', text: T('page.style.kind') }))),
        el('tbody', {}, vp.app.map((a, i) => {
          const s = el('select', { id: 'kieu-' + i, 'aria-label': T('page.style.kind_for', { app: a.ten }) },
            vp.nhom.map((n) => el('option', { value: n.ma, text: n.ten })));
          s.value = a.kieu;
          s.addEventListener('change', async () => {
            try { await goi('dat_van_phong', a.ten, s.value); bao(T('page.style.set', { app: a.ten, kind: tenKieu[s.value] })); } catch (e) { s.value = a.kieu; }
          });
          return el('tr', {}, el('th', { scope: 'row', class: 'ten-app-bang', text: a.ten }), el('td', { text: so(a.lan) }), el('td', {}, s));
        }))) : trong(T('page.style.no_apps'))];
  };

  const theChiPhi = (cp) => {
    const hop = el('div', { class: 'chi-phi', id: 'chi-phi' });
    const ve = (c) => {
      const o = el('input', { type: 'number', min: '0', step: '0.01', id: 'so-du', inputmode: 'decimal',
        'aria-label': T('page.ai.balance_label'), placeholder: '10.00' });
      const cap = el('form', { class: 'form-so-du', onsubmit: async (ev) => {
        ev.preventDefault();
        const v = parseFloat(o.value);
        if (!isFinite(v) || v < 0) { bao(T('page.ai.balance_bad'), 'loi'); o.focus(); return; }
        try { ve(await goi('dat_so_du', v)); bao(T('page.ai.balance_saved')); } catch (e) { }
      } }, el('label', { for: 'so-du', text: T('page.ai.balance_label') }), o,
      el('button', { class: 'nut phu', type: 'submit', text: T('page.ai.balance_set') }));
      const con = c.con === null || c.con === undefined ? null : c.con;
      hop.replaceChildren(
        el('div', { class: 'so-du-lon' },
          el('p', { class: 'nhan-so', text: T('page.ai.balance') }),
          el('p', { class: 'gia-tri' + (con !== null && con < 1 ? ' it' : ''), text: con === null ? '—' : usd(con) }),
          el('p', { class: 'mo-ta', text: con === null ? T('page.ai.no_balance')
            : [vnd(con, c.ty_gia), c.du_ngay !== null && c.du_ngay !== undefined ? T('page.ai.lasts', { n: so(c.du_ngay) }) : '',
              c.nap_luc ? T('page.ai.entered', { usd: usd(c.nap), luc: luc(c.nap_luc) }) : ''].filter(Boolean).join(' · ') })),
        el('dl', { class: 'chi-tiet-chi-phi' },
          [['page.ai.today', c.hom_nay], ['page.ai.week', c.bay_ngay], ['page.ai.total', c.tong]].map(([k, v]) =>
            el('div', {}, el('dt', { text: T(k) }), el('dd', { text: usd(v) }, el('span', { class: 'mo-ta', text: ' ' + vnd(v, c.ty_gia) })))),
          el('div', {}, el('dt', { text: T('page.ai.calls') }), el('dd', { text: so(c.so_lan) }))),
        cap);
    };
    ve(cp);
    return hop;
  };

  const caiDat = async () => {
    const [cd, cp] = await Promise.all([goi('cai_dat'), goi('chi_phi')]);
    const mic = dongHoMic();
    hamDung.push(mic.dung);
    const nutThuMic = el('button', { class: 'nut phu', 'aria-pressed': 'false', text: T('page.mic.test') });
    nutThuMic.addEventListener('click', () => {
      const bat = nutThuMic.getAttribute('aria-pressed') !== 'true';
      nutThuMic.setAttribute('aria-pressed', String(bat));
      nutThuMic.textContent = bat ? T('page.mic.stop') : T('page.mic.test');
      mic.nut.hidden = !bat;
      bat ? mic.batDau() : mic.dung();
    });
    mic.nut.hidden = true;
    const datGiaTri = async (khoa, v) => {
      try { if ((await goi('dat', khoa, v)) === false) bao(T('page.not_saved'), 'loi'); } catch (e) { }
    };
    const tieng = el('fieldset', { class: 'ds-tieng' }, el('legend', { text: T('page.set.spoken') }),
      el('p', { class: 'mo-ta', text: T('page.set.spoken_d') }),
      el('div', { class: 'luoi-tieng' }, cd.ds_tieng.map((t) => el('label', { class: 'o-tieng' },
        el('input', { type: 'checkbox', value: t.ma, checked: cd.ngon_ngu_noi.includes(t.ma) }), t.ten))));
    tieng.addEventListener('change', async (ev) => {
      const tich = [...tieng.querySelectorAll('input:checked')].map((i) => i.value);
      if (tich.length > 3 || tich.length === 0) {
        ev.target.checked = !ev.target.checked;
        bao(T(tich.length ? 'page.set.spoken_max' : 'page.set.spoken_min'), 'loi');
        return;
      }
      await datGiaTri('ngon_ngu_noi', tich);
    });
    const thuMuc = el('p', { class: 'duong-dan', id: 'thu-muc-dong-bo', text: cd.thu_muc_dong_bo || T('page.set.sync_none') });
    return [dauTrang(T('page.set.title'), T('page.set.sub')),
      the('', el('h2', { text: T('page.set.general') }),
        chon('ngon-ngu-giao-dien', T('page.set.ui_lang'), null,
          [['auto', T('page.set.ui_auto')], ...cd.ds_giao_dien.map((m) => [m, cd.ten_giao_dien[m] || m])], cd.ngon_ngu_giao_dien,
          async (v) => { await datGiaTri('ngon_ngu_giao_dien', v); await napChu(); veThanhBen(); await ve(); }),
        chon('phim-tat', T('page.set.hotkey'), T('page.set.hotkey_d'), cd.ds_phim.map((p) => [p.ma, p.ten]), cd.phim,
          (v) => datGiaTri('phim_tat', v)),
        chon('micro', T('page.set.mic'), T('page.set.mic_d', { n: cd.ds_micro.length }),
          [['', T('page.set.mic_default')], ...cd.ds_micro.map((m) => [m, m])], cd.micro, (v) => datGiaTri('micro', v)),
        el('div', { class: 'dong-cai-dat' }, el('div', { class: 'nhan-cai-dat' }, el('span', { text: T('page.mic.check') })), nutThuMic),
        mic.nut),
      the('', tieng),
      the('', el('h2', { text: T('page.set.behaviour') }),
        congTac('am_bao', T('page.set.am_bao'), T('page.set.am_bao_d'), cd.am_bao),
        congTac('giam_nhac', T('page.set.giam_nhac'), T('page.set.giam_nhac_d'), cd.giam_nhac),
        congTac('chu_chay', T('page.set.chu_chay'), T('page.set.chu_chay_d'), cd.chu_chay),
        congTac('hoc_khi_anh_sua', T('page.set.hoc_sua'), T('page.set.hoc_sua_d'), cd.hoc_khi_anh_sua),
        congTac('hoc_tu_tra_loi', T('page.set.hoc_tra_loi'), T('page.set.hoc_tra_loi_d'), cd.hoc_tu_tra_loi),
        congTac('luu_am_thanh', T('page.set.luu_am'), T('page.set.luu_am_d'), cd.luu_am_thanh),
        congTac('tu_bat', T('page.set.tu_bat'), T('page.set.tu_bat_d'), cd.tu_bat),
        congTac('dong_y_bao_loi', T('page.set.bao_loi'), T('page.set.bao_loi_d'), cd.dong_y_bao_loi)),
      the('', el('h2', { text: T('page.ai.title') }),
        el('p', { class: 'mo-ta', text: cd.co_khoa_ai ? T('page.ai.key_yes') : T('page.ai.key_no') }),
        chon('ai', T('page.ai.mode'), null, [['tat', T('page.ai.off')], ['cau_dai', T('page.ai.long')], ['luon', T('page.ai.always')]],
          cd.ai, (v) => datGiaTri('ai', v)),
        congTac('ai_cho_app_lenh', T('page.ai.code_apps'), T('page.ai.code_apps_d'), cd.ai_cho_app_lenh),
        el('h3', { text: T('page.ai.cost') }), theChiPhi(cp)),
      the('', el('h2', { text: T('page.set.sync') }), el('p', { class: 'mo-ta', text: T('page.set.sync_d') }), thuMuc,
        el('div', { class: 'hang-nut' }, el('button', { class: 'nut phu', text: T('page.set.sync_choose'), onclick: async () => {
          try { const f = await goi('chon_thu_muc_dong_bo'); if (f) thuMuc.textContent = f; } catch (e) { }
        } }))),
      the('', el('h2', { text: T('page.set.data') }),
        el('div', { class: 'hang-nut' },
          el('button', { class: 'nut phu', text: T('page.set.open_log'), onclick: () => goi('mo_nhat_ky').catch(() => {}) }),
          el('button', { class: 'nut nguy-nhe', text: T('page.history.clear'), onclick: async () => {
            if (!(await hoi(T('page.history.clear_ask'), T('page.history.clear')))) return;
            try { await goi('xoa_lich_su'); bao(T('page.history.cleared')); } catch (e) { }
          } })),
        el('p', { class: 'mo-ta phien-ban', text: T('page.set.version', { v: cd.phien_ban }) }))];
  };

  const TRANG_VE = { 'trang-chu': trangChu, 'lich-su': lichSu, 'tu-dien': tuDien, 'go-tat': goTat, 'van-phong': vanPhong, 'cai-dat': caiDat };
  const TEN_TRANG = { 'trang-chu': 'page.nav.home', 'lich-su': 'page.nav.history', 'tu-dien': 'page.nav.dict',
    'go-tat': 'page.nav.short', 'van-phong': 'page.nav.style', 'cai-dat': 'page.nav.settings' };

  // ---- the welcome steps ----
  const chaoTrang = async () => {
    const [cd, tt] = await Promise.all([goi('cai_dat'), goi('thong_tin')]);
    const mic = dongHoMic();
    const tenTieng = Object.fromEntries(cd.ds_tieng.map((t) => [t.ma, t.ten]));
    const hien = [...cd.chao_hien];
    const tich = new Set(cd.chao_tich);
    let buoc = 0, henTai = 0;
    const tenO = el('input', { type: 'text', id: 'ten-nguoi-dung', autocomplete: 'given-name', value: tt.ten || '',
      placeholder: T('page.welcome.name_hint') });
    const khungBuoc = el('div', { class: 'buoc-chao' });
    const cham = el('ol', { class: 'cham-buoc', 'aria-label': T('page.welcome.steps') });
    const nutLui = el('button', { class: 'nut phu', type: 'button', text: T('page.welcome.back') });
    const nutTiep = el('button', { class: 'nut chinh', type: 'button', id: 'nut-tiep', text: T('page.welcome.next') });
    const dungTai = () => { clearTimeout(henTai); henTai = 0; };
    hamDung.push(mic.dung, dungTai);

    const veTieng = () => el('div', { class: 'luoi-tieng' }, hien.map((ma) => el('label', { class: 'o-tieng lon' },
      el('input', { type: 'checkbox', value: ma, checked: tich.has(ma), onchange: (ev) => {
        if (ev.target.checked) {
          if (tich.size >= 3) { ev.target.checked = false; bao(T('page.set.spoken_max'), 'loi'); return; }
          tich.add(ma);
        } else tich.delete(ma);
      } }), tenTieng[ma] || ma)));

    const tienDo = el('div', { class: 'tien-do', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-label': T('page.welcome.model') }, el('div', { class: 'vach-tien-do' }));
    const chuTai = el('p', { class: 'chu-tai', 'aria-live': 'polite' });
    const nutThuLai = el('button', { class: 'nut phu', type: 'button', hidden: true, text: T('page.welcome.retry'), onclick: async () => {
      try { await goi('thu_tai_lai'); nutThuLai.hidden = true; chuTai.textContent = T('page.welcome.retrying'); } catch (e) { }
    } });
    const theoDoiTai = async () => {
      try {
        const tt2 = await Api.tien_do_tai();
        const vach = tienDo.firstChild;
        if (!tt2) {
          chuTai.textContent = T('page.welcome.dl_waiting');
        } else if (tt2.buoc === 'xong') {
          vach.style.width = '100%';
          tienDo.setAttribute('aria-valuenow', '100');
          tienDo.classList.add('xong');
          chuTai.textContent = T('page.welcome.dl_done');
          nutThuLai.hidden = true;
          return;
        } else if (tt2.buoc === 'loi') {
          tienDo.classList.add('hong');
          chuTai.textContent = tt2.loi === 'o_dia' ? T('page.welcome.dl_disk', { gb: so(tt2.can_gb, 1) }) : T('page.welcome.dl_net');
          nutThuLai.hidden = false;
        } else {
          tienDo.classList.remove('hong');
          const pt = tt2.tong ? Math.floor((100 * tt2.da) / tt2.tong) : 0;
          vach.style.width = pt + '%';
          tienDo.setAttribute('aria-valuenow', String(pt));
          chuTai.textContent = T('page.welcome.dl_progress', { p: pt, da: so(tt2.da / 1e6), tong: so(tt2.tong / 1e6),
            min: so(Math.max(1, Math.ceil(tt2.phut || 0))) });
        }
      } catch (e) {
        chuTai.textContent = T('page.error', { msg: e.message });
      }
      henTai = setTimeout(theoDoiTai, 1000);
    };

    const BUOC = [
      () => [el('h1', { id: 'tieu-de', tabindex: '-1', text: T('page.welcome.hi') }), el('p', { class: 'phu', text: T('page.welcome.hi_d') }),
        el('label', { for: 'ten-nguoi-dung', class: 'nhan-lon', text: T('page.welcome.name') }), tenO],
      () => [el('h1', { id: 'tieu-de', tabindex: '-1', text: T('page.welcome.langs') }), el('p', { class: 'phu', text: T('page.welcome.langs_d') }),
        veTieng(),
        cd.goi_y_tieng || hien.length < cd.ds_tieng.length ? (() => {
          const s = el('select', { id: 'them-tieng', 'aria-label': T('page.welcome.add_lang') },
            el('option', { value: '', text: T('page.welcome.add_lang') }),
            cd.ds_tieng.filter((t) => !hien.includes(t.ma)).map((t) => el('option', { value: t.ma, text: t.ten })));
          s.addEventListener('change', () => { if (s.value) { hien.push(s.value); if (tich.size < 3) tich.add(s.value); ve(); } });
          return el('div', { class: 'them-tieng' + (cd.goi_y_tieng ? ' goi-y' : '') }, s);
        })() : null],
      () => [el('h1', { id: 'tieu-de', tabindex: '-1', text: T('page.welcome.mic') }), el('p', { class: 'phu', text: T('page.welcome.mic_d') }),
        chon('micro-chao', T('page.set.mic'), null, [['', T('page.set.mic_default')], ...cd.ds_micro.map((m) => [m, m])], cd.micro,
          async (v) => { mic.dung(); cd.micro = v; try { await goi('dat', 'micro', v); } catch (e) { } mic.batDau(); }),
        mic.nut],
      () => [el('h1', { id: 'tieu-de', tabindex: '-1', text: T('page.welcome.model') }), el('p', { class: 'phu', text: T('page.welcome.model_d') }),
        tienDo, chuTai, nutThuLai],
      () => [el('h1', { id: 'tieu-de', tabindex: '-1', text: T('page.welcome.done') }),
        el('p', { class: 'phu', text: T('page.welcome.done_d') }),
        el('div', { class: 'phim-lon', 'aria-label': tt.phim }, tt.phim.split('+').map((p) => el('kbd', { text: p.trim() }))),
        el('p', { class: 'mo-ta', text: T('page.welcome.done_tip') })],
    ];

    const ve = () => {
      if (buoc !== 2) mic.dung();
      if (buoc !== 3) dungTai();
      khungBuoc.replaceChildren(...BUOC[buoc]().filter(Boolean));
      cham.replaceChildren(...BUOC.map((_, i) => el('li', { class: i === buoc ? 'dang' : i < buoc ? 'qua' : '',
        'aria-current': i === buoc ? 'step' : false, text: String(i + 1) })));
      nutLui.hidden = buoc === 0;
      nutTiep.textContent = buoc === BUOC.length - 1 ? T('page.welcome.finish') : T('page.welcome.next');
      if (buoc === 2) mic.batDau();
      if (buoc === 3 && !henTai) theoDoiTai();
      const h = $('tieu-de');
      if (h) h.focus();
    };
    nutLui.addEventListener('click', () => { if (buoc > 0) { buoc--; ve(); } });
    nutTiep.addEventListener('click', async () => {
      try {
        if (buoc === 0) await goi('luu_ten', tenO.value);
        if (buoc === 1 && tich.size === 0) { bao(T('page.set.spoken_min'), 'loi'); return; }
        if (buoc < BUOC.length - 1) { buoc++; ve(); return; }
        await goi('xong_chao', { ngon_ngu_noi: hien.filter((m) => tich.has(m)) });
        mic.dung();
        location.hash = '#trang-chu';
      } catch (e) { /* shown */ }
    });
    tenO.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') nutTiep.click(); });
    const hop = el('div', { class: 'hop-chao' },
      el('div', { class: 'thuong-hieu' }, el('span', { class: 'logo', 'aria-hidden': 'true', text: 'K' }), el('span', { class: 'ten-app', text: 'KiVo' })),
      cham, khungBuoc, el('div', { class: 'hang-nut chan-chao' }, nutLui, nutTiep));
    return { hop, ve };
  };

  // ---- frame and routing ----
  const veThanhBen = () => {
    $('thanh-ben').setAttribute('aria-label', T('page.nav.label'));
    document.querySelector('.thanh-ben .ten-app').textContent = 'KiVo';
    const hien = trangHien();
    $('muc-luc').replaceChildren(...TRANG.map((t) => el('li', {}, el('a', { href: '#' + t, class: 'muc' + (t === hien ? ' dang' : ''),
      'aria-current': t === hien ? 'page' : false }, svg(BIEU_TUONG[t]), el('span', { text: T(TEN_TRANG[t]) })))));
    $('trang-thai-nho').replaceChildren(...(thongTin ? [veTrangThai(), el('p', { class: 'phien-ban', text: 'v' + thongTin.phien_ban })] : []));
  };
  const trangHien = () => {
    const h = decodeURIComponent(location.hash.slice(1));
    return h === 'chao' || TRANG_VE[h] ? h : 'trang-chu';
  };

  const napChu = async () => {
    const bd = await Api.ban_dich();
    chu = bd.chu || {};
    lang = bd.lang || 'en';
    document.documentElement.lang = lang;
  };

  const ve = async () => {
    const toi = ++dangVe;
    for (const f of hamDung.splice(0)) f();
    const trang = trangHien();
    const khung = $('khung'), chao = $('chao');
    const daTai = setTimeout(() => $('dang-tai').classList.add('hien'), 150);
    try {
      if (trang === 'chao') {
        const c = await chaoTrang();
        if (toi !== dangVe) return;
        khung.hidden = true;
        chao.hidden = false;
        chao.replaceChildren(c.hop);
        c.ve();
      } else {
        const noi = await TRANG_VE[trang]();
        if (toi !== dangVe) return;
        chao.hidden = true;
        chao.replaceChildren();
        khung.hidden = false;
        veThanhBen();
        $('noi-dung').replaceChildren(...noi.filter(Boolean));
        const h = $('tieu-de');
        if (h && veXong) h.focus();
      }
      document.title = trang === 'trang-chu' || trang === 'chao' ? 'KiVo' : T(TEN_TRANG[trang]) + ' – KiVo';
    } catch (e) {
      if (toi !== dangVe) return;
      // The page could not get its data: say so, and offer to try again.
      khung.hidden = false;
      chao.hidden = true;
      veThanhBen();
      $('noi-dung').replaceChildren(el('div', { class: 'the the-loi', role: 'alert' },
        el('h1', { id: 'tieu-de', tabindex: '-1', text: T('page.load_failed') }), el('p', { text: (e && e.message) || String(e) }),
        el('button', { class: 'nut chinh', text: T('page.retry'), onclick: ve })));
    } finally {
      clearTimeout(daTai);
      $('dang-tai').classList.remove('hien');
    }
    if (!veXong) {
      veXong = true;
      // The first paint with data: what the start-up time is measured to.
      requestAnimationFrame(() => requestAnimationFrame(() => { window.kivoVeXong = performance.timeOrigin + performance.now(); }));
    }
  };

  const batDau = async () => {
    try {
      await napChu();
    } catch (e) {
      chu = {};
    }
    window.addEventListener('hashchange', ve);
    await ve();
  };

  if (typeof Api === 'undefined') {
    document.body.append(el('p', { class: 'khong-cau', text: 'KiVo: this page runs inside the KiVo settings window.' }));
    $('dang-tai').remove();
  } else {
    batDau();
  }
})();
