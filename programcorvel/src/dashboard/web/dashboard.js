// The line dashboard: polls the line's figures every 2 s and fills the page. Every text from
// benches and loudspeakers goes in as text (textContent), never as markup.
'use strict';

const PollMs = 2000;
let chart = null;

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function fill(tableId, items, columns) {
  const body = document.querySelector('#' + tableId + ' tbody');
  const rows = items.map((item) => {
    const tr = document.createElement('tr');
    columns.forEach((column) => {
      const [text, className] = column(item);
      cell(tr, text, className);
    });
    return tr;
  });
  body.replaceChildren(...rows);
}

function lastRun(run) {
  if (!run) return '';
  return [run.time, run.name, run.serial, run.outcome].filter((part) => part).join(' · ');
}

function drawChart(hourly) {
  const labels = hourly.map((point) => point.hour);
  const units = hourly.map((point) => point.units);
  if (typeof Chart === 'undefined') return;
  if (chart) {
    chart.data.labels = labels;
    chart.data.datasets[0].data = units;
    chart.update('none');
    return;
  }
  chart = new Chart(document.getElementById('hourly'), {
    type: 'bar',
    data: { labels, datasets: [{ label: 'units', data: units, backgroundColor: '#3a6ea5' }] },
    options: { animation: false, maintainAspectRatio: false, plugins: { legend: { display: false } },
      scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
  });
}

function show(line) {
  document.getElementById('source').textContent =
    line.source === 'register' ? 'the line\'s register' : 'this bench\'s record';
  document.getElementById('shift').textContent = 'shift from ' + line.shift.label;
  fill('benches', line.benches, [
    (b) => [b.bench], (b) => [b.state, b.state], (b) => [b.since], (b) => [lastRun(b.last_run)],
    (b) => [b.units_hour], (b) => [b.units_shift], (b) => [b.first_pass_yield], (b) => [b.version]]);
  document.getElementById('line').textContent =
    'Line this shift: ' + line.line.units_shift + ' units, first-pass yield ' + line.line.first_pass_yield;
  drawChart(line.hourly);
  fill('failures', line.failures, [(f) => [f.outcome], (f) => [f.count]]);
  fill('conflicts', line.conflicts, [
    (c) => [c.time], (c) => [c.bench], (c) => [c.name + ' (' + c.guid + ')'], (c) => [c.serial], (c) => [c.conflict]]);
  const pools = document.getElementById('pools-section');
  pools.hidden = !Array.isArray(line.pools);
  if (Array.isArray(line.pools)) fill('pools', line.pools, [(p) => [p.name], (p) => [p.pattern], (p) => [p.left]]);
}

async function poll() {
  const status = document.getElementById('status');
  try {
    const response = await fetch('api/line', { cache: 'no-store', credentials: 'same-origin' });
    const body = await response.json();
    if (!response.ok) throw new Error(body.error || response.statusText);
    show(body);
    status.textContent = '';
    document.body.dataset.updated = body.now;
  } catch (error) {
    status.textContent = 'not updated: ' + error.message;
  }
  setTimeout(poll, PollMs);
}

async function search(event) {
  event.preventDefault();
  const query = document.getElementById('query').value.trim();
  const status = document.getElementById('status');
  try {
    const response = await fetch('api/unit?q=' + encodeURIComponent(query), { cache: 'no-store' });
    const body = await response.json();
    if (!response.ok) throw new Error(body.error || response.statusText);
    fill('history', body.runs, [
      (r) => [r.time], (r) => [r.bench], (r) => [r.name], (r) => [r.guid], (r) => [r.serial], (r) => [r.outcome],
      (r) => [r.conflict], (r) => [r.version]]);
  } catch (error) {
    status.textContent = 'search failed: ' + error.message;
  }
}

document.getElementById('search').addEventListener('submit', search);
poll();
