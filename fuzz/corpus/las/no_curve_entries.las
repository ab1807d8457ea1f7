~Version Information
 VERS.                  2.0 : CWLS LOG ASCII STANDARD - VERSION 2.0
 WRAP.                  NO  : ONE LINE PER DEPTH STEP
~Well Information
 STRT.M              1000.0 : START DEPTH
 STOP.M              1001.0 : STOP DEPTH
 STEP.M                 0.5 : STEP
 NULL.              -999.25 : NULL VALUE
 WELL.               WELL-A : WELL
 DATE.     2024-01-02 10:30 : LOG DATE
~Curve Information
~A  DEPTH     GR      DT
1000.0   45.2   -999.25
1000.5   47.9   88.1
1001.0   +50.0  9.03E1
