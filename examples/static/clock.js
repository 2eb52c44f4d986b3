// Shows each "tick" event of the server's clock as it arrives.
const source = new EventSource("/clock/events");
source.addEventListener("tick", (event) => {
  const { n, time } = JSON.parse(event.data);
  document.getElementById("time").textContent = time;
  const item = document.createElement("li");
  item.textContent = `tick ${n}`;
  document.getElementById("log").append(item);
});
